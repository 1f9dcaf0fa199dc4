// The voice-activity check's cost: seconds of 16 kHz audio analysed per second
// of CPU, on speech-like material (a voiced buzz whose pitch and loudness move)
// and on silence. "realtime_factor" is audio seconds per wall second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/VoiceActivityDetector.h"

namespace {

using namespace tessarine;

std::vector<float> buzz(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        const double pitch = 120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * pitch / 16000;
        const double syllables = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        samples[i] = static_cast<float>(0.2 * syllables * (std::sin(phase) + 0.5 * std::sin(3 * phase))) + noise(random);
    }
    return samples;
}

void BM_VoiceActivity(benchmark::State& state, bool silent) {
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> samples = silent ? std::vector<float>(static_cast<std::size_t>(seconds * 16000)) : buzz(seconds);
    const VoiceActivityDetector detector;
    for (auto _ : state) benchmark::DoNotOptimize(detector.speechSpan(samples));
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_VoiceActivity, speech_like, false)->Arg(5)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VoiceActivity, silence, true)->Arg(5)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
