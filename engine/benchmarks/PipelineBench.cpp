// The recognition pipeline's own costs, apart from the networks:
// - resampling: 10 s of 48 kHz stereo to 16 kHz mono with the quality converter;
// - merging two chunks' token lists that overlap by two seconds;
// - a 60 s transcription over stand-in networks that compute almost nothing,
//   with one worker and with four: what chunking, scheduling, decoding and
//   merging cost per second of audio.

#include <benchmark/benchmark.h>

#include "asr/AsrManager.h"
#include "asr/chunking/ChunkMerger.h"
#include "audio/AudioConverter.h"
#include "testing/StandInFrontEnd.h"

namespace {

using namespace tessarine;

void BM_ResampleStereo48kTo16k(benchmark::State& st) {
    const std::vector<float> mono = testing::makeCodedAudio(testing::spacedCodes(125), 48000);
    const PcmBuffer buffer =
        *PcmBuffer::fromInterleavedFloats({48000, 2, SampleType::float32, true}, testing::interleaved(mono, 2));
    const AudioConverter converter;
    for (auto _ : st) benchmark::DoNotOptimize(converter.resampleBuffer(buffer));
    st.counters["audio_seconds_per_second"] =
        benchmark::Counter(static_cast<double>(buffer.frameLength()) / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResampleStereo48kTo16k)->Unit(benchmark::kMillisecond);

void BM_MergeChunks(benchmark::State& st) {
    // 150 tokens each (the decoder's limit per window), the last 25 of the left
    // chunk repeated at the start of the right one.
    std::vector<TokenRecord> left, right;
    for (int i = 0; i < 150; ++i) left.push_back({i % 97, i, 0.9f, 1});
    for (int i = 125; i < 275; ++i) right.push_back({i % 97, i + 1, 0.8f, 1});
    const ChunkMerger merger(2.0);
    for (auto _ : st) benchmark::DoNotOptimize(merger.merge(left, right));
}
BENCHMARK(BM_MergeChunks)->Unit(benchmark::kMicrosecond);

void BM_LongTranscriptionOverStandIns(benchmark::State& st) {
    const int workers = static_cast<int>(st.range(0));
    const ASRConfig& d = ASRConfig::defaults();
    AsrManager manager(ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, workers, d.streamingEnabled,
                                 d.streamingThreshold, d.melChunkContext, d.dualDecodeArbitration),
                       testing::makeStandInModels());
    const std::vector<float> audio = testing::makeCodedAudio(testing::spacedCodes(750));  // 60 s
    for (auto _ : st) {
        TdtDecoderState state = TdtDecoderState::make(2);
        benchmark::DoNotOptimize(manager.transcribe(audio, state));
    }
    st.counters["audio_seconds_per_second"] =
        benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LongTranscriptionOverStandIns)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
