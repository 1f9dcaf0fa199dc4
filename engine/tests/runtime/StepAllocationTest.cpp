// The per-step path of the decoder and the joint (with output backings for every
// output, as the decoding loop uses them) must not allocate. This executable
// replaces the global operator new to count allocations while the steps run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <unistd.h>

#include "GoldenFixture.h"
#include "testing/RandomModels.h"
#include "runtime/Model.h"

// The replacement pairs malloc with free on purpose; GCC cannot see that through
// the inlined standard allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts heap allocations through a replaced global operator new while a decoder and a joint model
// run step by step, and expects the count to stay at zero. Each test loads both models, builds the
// arrays, providers and options once, runs a few uncounted steps and then a counted batch. Within
// a step the decoder writes the array that the joint reads, and the joint's token becomes the
// decoder's next input. The flag and the counter are shared by the whole process, so an allocation
// on a worker thread counts too; that is why both are atomic.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes becomes one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Sized deletes need their own replacement, since this memory too came from malloc and must go
// back through free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;

// float32 and 8-bit weights run different step kernels.
class StepAllocation : public ::testing::TestWithParam<TensorType> {};

TEST_P(StepAllocation, DecoderAndJointStepsDoNotAllocate) {
    // Sizes large enough for the matrix-vector kernels to split rows over threads.
    const fs::path dir = fs::temp_directory_path() / ("tessarine-steps-" + std::to_string(::getpid()));
    // Clears whatever an earlier process with the same id may have left in this directory.
    fs::remove_all(dir);
    testing::writeRandomDecoder(dir / "Decoder.mlmodelc", {500, 8192, 256, 2, GetParam()});
    // The sizes must agree with the arrays below: 384 is the length of encoder_step, 256 that of
    // the decoder's output, and 16 that of both top-k backings.
    testing::writeRandomJoint(dir / "Joint.mlmodelc", {384, 256, 256, 500, 8192, 16, GetParam()});
    ModelConfiguration config;
    config.threadCount = 2;
    const ModelPtr decoder = Model::load(dir / "Decoder.mlmodelc", config);
    const ModelPtr joint = Model::load(dir / "Joint.mlmodelc", config);
    // The models are already loaded, so the steps below run with these files gone from disk.
    fs::remove_all(dir);

    // Everything the loop needs is allocated once, as the decoding loop does.
    auto targets = MultiArray::make({1, 1}, DataType::int32);
    auto targetLength = testing::intArray({1}, {1});
    auto h = MultiArray::make({2, 1, 256}, DataType::float32);
    auto c = MultiArray::make({2, 1, 256}, DataType::float32);
    auto decoderOut = MultiArray::make({1, 256, 1}, DataType::float32);
    auto encoderStep = MultiArray::make({1, 384, 1}, DataType::float32);
    // Repeating ramp from 0 to 0.16; for example, i = 20 gives 20 % 17 = 3, hence 0.03.
    for (std::int64_t i = 0; i < 384; ++i) encoderStep->data<float>()[i] = 0.01f * static_cast<float>(i % 17);
    DictionaryFeatureProvider decoderIn({{"targets", targets}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}});
    DictionaryFeatureProvider jointIn({{"encoder_step", encoderStep}, {"decoder_step", decoderOut}});
    PredictionOptions decoderOptions, jointOptions;
    // h and c are inputs and output backings at once, so each step overwrites the state it was
    // given and the next step reads the result without a copy here. decoderOut is likewise the
    // joint's decoder_step input.
    decoderOptions.outputBackings = {{"decoder", decoderOut}, {"h_out", h}, {"c_out", c}};
    jointOptions.outputBackings = {{"token_id", MultiArray::make({1, 1, 1}, DataType::int32)},
                                   {"token_prob", MultiArray::make({1, 1, 1}, DataType::float32)},
                                   {"duration", MultiArray::make({1, 1, 1}, DataType::int32)},
                                   {"top_k_ids", MultiArray::make({16}, DataType::int32)},
                                   {"top_k_logits", MultiArray::make({16}, DataType::float32)}};
    DictionaryFeatureProvider decoderOutputs, jointOutputs;

    auto steps = [&](int count) {
        // Every call starts from token 8192 again, but h and c carry on from the previous call.
        std::int32_t token = 8192;
        for (int s = 0; s < count; ++s) {
            targets->data<std::int32_t>()[0] = token;
            decoder->prediction(decoderIn, decoderOptions, decoderOutputs);
            joint->prediction(jointIn, jointOptions, jointOutputs);
            // Must be read before the next pass, where the joint writes its token into the same
            // backing.
            token = jointOutputs.multiArray("token_id")->data<std::int32_t>()[0];
        }
    };
    steps(3);  // warm-up: scratch buffers and thread team are created here
    // Reset before the flag goes up, and the flag goes down before the expectations, so that
    // neither the warm-up nor the test framework adds to the count. The counted batch covers 50
    // steps, or 100 predictions.
    allocations = 0;
    counting = true;
    steps(50);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    // Shows that the decoder handed back the supplied array itself; a fresh array with equal
    // contents would not do.
    EXPECT_EQ(decoderOutputs.multiArray("h_out"), h);
}

INSTANTIATE_TEST_SUITE_P(Storages, StepAllocation, ::testing::Values(TensorType::float32, TensorType::int8),
                         [](const auto& param) { return std::string(tensorTypeName(param.param)); });

// The same for ML programs as a converter lays them out (the golden fixtures'
// networks: casts, splits, an LSTM per layer, 1x1 convolutions, top-k).
class MlProgramStepAllocation : public ::testing::TestWithParam<const char*> {};

TEST_P(MlProgramStepAllocation, DecoderAndJointStepsDoNotAllocate) {
    const fs::path forms = fs::path(PROJECT_SOURCE_DIR) / "tests" / "fixtures" / "mlprogram" / GetParam();
    ModelConfiguration config;
    config.threadCount = 2;
    const ModelPtr decoder = Model::load(forms / "Decoder.mlmodelc", config);
    const ModelPtr joint = Model::load(forms / "JointDecisionv3.mlmodelc", config);
    // Sizes come from the loaded models, so fixtures of other widths need no change here. The
    // indices follow the layouts built below: {2, 1, hidden}, {1, width, 1} and {topK}.
    const std::int64_t hidden = decoder->modelDescription().input("h_in")->shape[2];
    const std::int64_t width = joint->modelDescription().input("encoder_step")->shape[1];
    const std::int64_t topK = joint->modelDescription().output("top_k_ids")->shape[0];

    auto targets = MultiArray::make({1, 1}, DataType::int32);
    auto targetLength = testing::intArray({1}, {1});
    auto h = MultiArray::make({2, 1, hidden}, DataType::float32);
    auto c = MultiArray::make({2, 1, hidden}, DataType::float32);
    auto decoderOut = MultiArray::make({1, hidden, 1}, DataType::float32);
    auto encoderStep = MultiArray::make({1, width, 1}, DataType::float32);
    // Ramp from -0.1 to 0.2, so the joint sees both signs; i = 8 gives 8 % 7 = 1, hence -0.05.
    for (std::int64_t i = 0; i < width; ++i) encoderStep->data<float>()[i] = 0.05f * static_cast<float>(i % 7) - 0.1f;
    DictionaryFeatureProvider decoderIn({{"targets", targets}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}});
    DictionaryFeatureProvider jointIn({{"encoder_step", encoderStep}, {"decoder_step", decoderOut}});
    PredictionOptions decoderOptions, jointOptions;
    // As in the test above, the state is updated in place and the decoder's output feeds the joint
    // directly.
    decoderOptions.outputBackings = {{"decoder", decoderOut}, {"h_out", h}, {"c_out", c}};
    jointOptions.outputBackings = {{"token_id", MultiArray::make({1, 1, 1}, DataType::int32)},
                                   {"token_prob", MultiArray::make({1, 1, 1}, DataType::float32)},
                                   {"duration", MultiArray::make({1, 1, 1}, DataType::int32)},
                                   {"top_k_ids", MultiArray::make({topK}, DataType::int32)},
                                   {"top_k_logits", MultiArray::make({topK}, DataType::float32)}};
    DictionaryFeatureProvider decoderOutputs, jointOutputs;
    auto steps = [&](int count) {
        std::int32_t token = 8192;
        for (int s = 0; s < count; ++s) {
            targets->data<std::int32_t>()[0] = token;
            decoder->prediction(decoderIn, decoderOptions, decoderOutputs);
            joint->prediction(jointIn, jointOptions, jointOutputs);
            token = jointOutputs.multiArray("token_id")->data<std::int32_t>()[0];
        }
    };
    // Buffers that are created on first use must exist before counting starts.
    steps(3);
    allocations = 0;
    counting = true;
    steps(50);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(decoderOutputs.multiArray("h_out"), h);
}

// Each value is the name of a directory under tests/fixtures/mlprogram that holds both models, so
// a new form needs its directory as well as an entry here.
INSTANTIATE_TEST_SUITE_P(Forms, MlProgramStepAllocation, ::testing::Values("fp16", "int8", "int4", "lut4"));

}  // namespace
}  // namespace tessarine::ml
