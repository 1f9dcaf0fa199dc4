// Time of each network kind at full size on 2 threads, with random weights.
// The encoder is measured with its subsampling alone and with 2 Conformer
// blocks (a 24-block float32 model would be a 2.4 GB file); the full encoder
// costs about subsampling + 12 × (two blocks − subsampling). Every kind runs
// once before timing, so primitive creation is not counted.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include <unistd.h>

#include "testing/RandomModels.h"
#include "runtime/Model.h"

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;
constexpr int kThreads = 2;

// Writes a model with `write`, loads it and deletes its directory again. The process id and `name`
// keep the directories of parallel runs and of different models apart; the first removal clears
// leftovers from an earlier process that had the same id.
ModelPtr loadRandom(const std::string& name, const std::function<void(const fs::path&)>& write) {
    const fs::path dir = fs::temp_directory_path() / ("tessarine-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    write(dir);
    ModelConfiguration config;
    config.threadCount = kThreads;
    ModelPtr model = Model::load(dir, config);
    fs::remove_all(dir);  // stays mapped
    return model;
}

// Fills an array with a repeatable wave within ±scale, so every run sees the same input. The
// remainder keeps the sine's argument below about 100, where a float still resolves the 0.007 step
// between neighbours: i = 14287 gives 100009 % 100003 = 6, hence sin(0.006).
MultiArrayPtr filled(std::vector<std::int64_t> shape, float scale) {
    auto a = MultiArray::make(std::move(shape), DataType::float32);
    float* p = a->data<float>();
    for (std::int64_t i = 0; i < a->count(); ++i) p[i] = scale * std::sin(0.001f * static_cast<float>(i * 7 % 100003));
    return a;
}

// Sets element 0 only, which is enough for the one-element shapes used here; a larger shape would
// need the rest filled too.
MultiArrayPtr integer(std::vector<std::int64_t> shape, std::int32_t value) {
    auto a = MultiArray::make(std::move(shape), DataType::int32);
    a->data<std::int32_t>()[0] = value;
    return a;
}

// 240000 samples are 15 s at 16 kHz, and the length input declares all of them valid.
void BM_Preprocessor15s(benchmark::State& state) {
    const ModelPtr model = loadRandom("pre", [](const fs::path& d) { testing::writeRandomPreprocessor(d); });
    DictionaryFeatureProvider in({{"audio_signal", filled({1, 240000}, 0.3f)}, {"audio_length", integer({1}, 240000)}});
    model->prediction(in);  // primitives are created on first use
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
}

// The benchmark argument is the number of Conformer blocks and is also part of the model's
// directory name. The 188 frames in the label are fixed text, not read from the output, so a
// change of input length must be carried over by hand.
void BM_Encoder15s(benchmark::State& state) {
    const std::int64_t blocks = state.range(0);
    const ModelPtr model = loadRandom("enc" + std::to_string(blocks), [blocks](const fs::path& d) {
        testing::EncoderSize size;
        size.layers = blocks;
        testing::writeRandomEncoder(d, size);
    });
    DictionaryFeatureProvider in({{"mel", filled({1, 128, 1501}, 1.0f)}, {"mel_length", integer({1}, 1501)}});
    model->prediction(in);
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
    state.SetLabel(std::to_string(blocks) + " Conformer blocks, 188 frames");
}

void BM_DecoderStep(benchmark::State& state) {
    const ModelPtr model = loadRandom("dec", [](const fs::path& d) { testing::writeRandomDecoder(d, {}); });
    // These two arrays are bound both as state inputs and as state outputs below, so the state one
    // run writes there is what the next run reads. The token stays the same while the state moves
    // on from step to step.
    auto h = MultiArray::make({2, 1, 640}, DataType::float32);
    auto c = MultiArray::make({2, 1, 640}, DataType::float32);
    auto out = MultiArray::make({1, 640, 1}, DataType::float32);
    DictionaryFeatureProvider in({{"targets", integer({1, 1}, 42)}, {"target_length", integer({1}, 1)}, {"h_in", h}, {"c_in", c}});
    PredictionOptions options;
    options.outputBackings = {{"decoder", out}, {"h_out", h}, {"c_out", c}};
    DictionaryFeatureProvider outputs;
    model->prediction(in, options, outputs);
    for (auto _ : state) model->prediction(in, options, outputs);
}

// Times one joint evaluation for a single encoder frame of width 1024 and a single decoder output
// of width 640, the width BM_DecoderStep produces.
void BM_JointStep(benchmark::State& state) {
    const ModelPtr model = loadRandom("joint", [](const fs::path& d) { testing::writeRandomJoint(d, {}); });
    DictionaryFeatureProvider in({{"encoder_step", filled({1, 1024, 1}, 1.0f)}, {"decoder_step", filled({1, 640, 1}, 0.5f)}});
    PredictionOptions options;
    // The result arrays are made once, before the timed loop, so creating them is not part of the
    // step time. Each holds a single value: one token, its probability and its duration.
    options.outputBackings = {{"token_id", MultiArray::make({1, 1, 1}, DataType::int32)},
                              {"token_prob", MultiArray::make({1, 1, 1}, DataType::float32)},
                              {"duration", MultiArray::make({1, 1, 1}, DataType::int32)}};
    DictionaryFeatureProvider outputs;
    model->prediction(in, options, outputs);
    for (auto _ : state) model->prediction(in, options, outputs);
}

BENCHMARK(BM_Preprocessor15s)->Unit(benchmark::kMillisecond);
// Arguments 0 and 2 give the two figures the full-encoder estimate needs: if they took 10 ms and
// 16 ms, 24 blocks would cost about 10 + 12 × 6 = 82 ms.
BENCHMARK(BM_Encoder15s)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JointStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessarine::ml

BENCHMARK_MAIN();
