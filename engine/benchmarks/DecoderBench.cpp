// The decoder's own cost per step: stand-in models that compute nothing, over a
// full 15 s window (188 encoder frames of width 1024). "per_step" is the time
// per joint evaluation; "per_decoder_run" the time per prediction-network run.
// The encoder output comes channels-first ([1, 1024, T], a frame is strided) or
// time-major ([1, T, 1024], a frame is contiguous).

#include <benchmark/benchmark.h>

#include "asr/decoder/TdtDecoderV3.h"
#include "testing/StandInModels.h"

namespace {

using namespace tessarine;

constexpr int kFrames = 188;
constexpr int kBlank = 8192;

enum class Pattern { blanks, emissions };

testing::JointScript script(Pattern pattern) {
    testing::JointScript s;
    s.encoderHiddenSize = 1024;
    s.verifyInputs = false;
    // Every frame a blank, or every frame one token (duration 1).
    s.fallback = pattern == Pattern::blanks ? testing::ScriptedDecision{kBlank, 0.99f, 1}
                                            : testing::ScriptedDecision{7, 0.9f, 1};
    return s;
}

void BM_DecoderStep(benchmark::State& st, Pattern pattern, bool timeMajor) {
    testing::DecoderBehaviour behaviour;
    behaviour.writeAllElements = false;
    const auto decoderModel = testing::makeStandInDecoder(behaviour);
    const auto jointModel = testing::makeStandInJoint(script(pattern));
    const auto encoder = testing::makeFrameIndexedEncoderOutput(kFrames, 1024, timeMajor);
    ASRConfig config;
    config.tdtConfig.maxTokensPerChunk = 1000;  // let every frame emit
    TdtDecoderState state = TdtDecoderState::init(2);

    const auto joints0 = testing::jointEvaluationCount();
    const auto decoders0 = testing::decoderRunCount();
    for (auto _ : st) {
        state.reset();
        TdtDecoderV3 decoder(config);
        auto h = decoder.decodeWithTimings(encoder, kFrames, kFrames, *decoderModel, *jointModel, state, 0, false, 0,
                                           std::nullopt, nullptr, std::nullopt, std::nullopt, std::stop_token{});
        benchmark::DoNotOptimize(h);
    }
    const double joints = static_cast<double>(testing::jointEvaluationCount() - joints0);
    const double decoders = static_cast<double>(testing::decoderRunCount() - decoders0);
    const double iterations = static_cast<double>(st.iterations());
    st.counters["steps"] = benchmark::Counter(joints / iterations);
    st.counters["per_step"] = benchmark::Counter(joints, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["per_decoder_run"] =
        benchmark::Counter(decoders, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_DecoderStep, blanks_channelsFirst, Pattern::blanks, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, emissions_channelsFirst, Pattern::emissions, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, blanks_timeMajor, Pattern::blanks, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, emissions_timeMajor, Pattern::emissions, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
