/*
 * Checks the view that finds the time and hidden axes of an encoder output and copies single
 * frames out of it. Construction rejects arrays of the wrong shape, type or length, and the
 * accepted ones report a frame count and a time stride that depend on the layout. The copy tests
 * then use padded and hand-made strides, because a view has to follow the array's strides instead
 * of assuming dense data. Failures are expected as processingFailed errors with exact messages.
 */
#include "asr/decoder/EncoderFrameView.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "DecoderTestSupport.h"
#include "shared/ANEMemoryUtils.h"

namespace tessarine {
namespace {

using decodertest::expectProcessingFailed;

TEST(EncoderFrameViewTest, RejectsMalformedOutputsInOrder) {
    struct Case {
        ml::MultiArrayPtr array;
        std::int64_t validLength;
        std::string message;
    };
    // A row with one fault shows its message, while the last row has two and so fixes which is
    // reported. A negative valid length is handled like zero, as having no frames.
    const Case cases[] = {
        {ml::MultiArray::make({1, 16}, ml::DataType::float32), 5, "Invalid encoder output shape: [1, 16]"},
        {ml::MultiArray::make({1, 16, 5, 1}, ml::DataType::float32), 5, "Invalid encoder output shape: [1, 16, 5, 1]"},
        {ml::MultiArray::make({2, 16, 5}, ml::DataType::float32), 5, "Unsupported batch dimension: 2"},
        {ml::MultiArray::make({1, 8, 5}, ml::DataType::float32), 5, "Encoder hidden size mismatch: [1, 8, 5], expected 16"},
        {ml::MultiArray::make({1, 16, 5}, ml::DataType::float32), 0, "Encoder output has no frames"},
        {ml::MultiArray::make({1, 16, 0}, ml::DataType::float32), 5, "Encoder output has no frames"},
        {ml::MultiArray::make({1, 16, 5}, ml::DataType::float16), 5, "Unsupported encoder output type: float16"},
        // The frame check comes before the type check.
        {ml::MultiArray::make({1, 16, 5}, ml::DataType::int32), -1, "Encoder output has no frames"},
    };
    for (const Case& c : cases) {
        expectProcessingFailed([&] { (void)EncoderFrameView(c.array, c.validLength, 16); }, c.message);
    }
}

TEST(EncoderFrameViewTest, FindsTheHiddenAxisAndCountsUsableFrames) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t validLength;
        std::int64_t count;
        std::int64_t timeStride;
    };
    // The usable count is the smaller of the valid length and the time axis: 100 against 7 gives
    // 7, and 3 against 7 gives 3. With shape [1, 7, 16] the hidden axis comes last, so
    // neighbouring frames lie 16 elements apart instead of 1.
    for (const Case& c : {Case{{1, 16, 7}, 100, 7, 1}, Case{{1, 7, 16}, 100, 7, 16}, Case{{1, 16, 7}, 3, 3, 1},
                          Case{{1, 16, 16}, 16, 16, 1}}) {
        const EncoderFrameView view(ml::MultiArray::make(c.shape, ml::DataType::float32), c.validLength, 16);
        EXPECT_EQ(view.count(), c.count) << ml::MultiArray::shapeString(c.shape);
        EXPECT_EQ(view.hiddenSize(), 16);
        EXPECT_EQ(view.timeStride(), c.timeStride) << "axis 1 is the hidden axis when both are 16";
    }
}

TEST(EncoderFrameViewTest, CopiesAFrameIntoAStridedDestination) {
    // [1, 4, 3] padded to 16 along time; frame t, element h holds 10 t + h.
    auto encoder = ANEMemoryUtils::createAlignedArray(std::vector<std::int64_t>{1, 4, 3}, ml::DataType::float32, true);
    for (int h = 0; h < 4; ++h) {
        // Rows are padded, so element h starts at h * strides()[1] and not at h * 3. Writing with
        // the dense offset would put values into the padding.
        for (int t = 0; t < 3; ++t) encoder->data<float>()[h * encoder->strides()[1] + t] = 10.0f * t + h;
    }
    const EncoderFrameView view(encoder, 3, 4);
    // The -1 fill makes stray writes visible. Frame 2 with stride 16 lands on indices 0, 16, 32
    // and 48 as 20, 21, 22 and 23, and index 1 in the gap must stay untouched.
    std::vector<float> destination(4 * 16, -1.0f);
    view.copyFrame(2, destination.data(), 16);
    for (int h = 0; h < 4; ++h) EXPECT_EQ(destination[h * 16], 20.0f + h);
    EXPECT_EQ(destination[1], -1.0f);

    std::vector<float> dense(4);
    // Stride 1 packs frame 1 tightly as 10, 11, 12, 13.
    view.copyFrame(1, dense.data(), 1);
    EXPECT_EQ(dense, (std::vector<float>{10, 11, 12, 13}));
}

TEST(EncoderFrameViewTest, CopyFrameChecksIndexAndStrides) {
    std::vector<float> storage(64, 0.0f);
    std::vector<float> destination(64);
    const auto dense = ml::MultiArray::view(storage.data(), {1, 4, 3}, ml::DataType::float32, {12, 3, 1});
    const EncoderFrameView view(dense, 3, 4);
    // Three frames allow indices 0 to 2, so 3 and -1 are the nearest values outside the range.
    expectProcessingFailed([&] { view.copyFrame(3, destination.data(), 1); }, "Encoder frame index out of range: 3");
    expectProcessingFailed([&] { view.copyFrame(-1, destination.data(), 1); }, "Encoder frame index out of range: -1");
    // 2^31 is one more than the largest signed 32-bit value, 2147483647, so this is the smallest
    // stride that must be refused.
    expectProcessingFailed([&] { view.copyFrame(0, destination.data(), std::int64_t{1} << 31); },
                           "Destination stride exceeds supported range");

    // Views that are never dereferenced: only their strides matter here.
    const auto zeroStride = ml::MultiArray::view(storage.data(), {1, 4, 3}, ml::DataType::float32, {12, 0, 1});
    // The view is built inside the lambda, so the check holds whether the constructor or copyFrame
    // raises the error.
    expectProcessingFailed([&] { EncoderFrameView(zeroStride, 3, 4).copyFrame(0, destination.data(), 1); },
                           "Invalid hidden stride: 0");
    const auto wideStride =
        ml::MultiArray::view(storage.data(), {1, 4, 3}, ml::DataType::float32, {12, std::int64_t{1} << 32, 1});
    expectProcessingFailed([&] { EncoderFrameView(wideStride, 3, 4).copyFrame(0, destination.data(), 1); },
                           "Hidden stride exceeds supported range");
    const std::int64_t huge = std::int64_t{1} << 31;
    const auto hugeHidden =
        ml::MultiArray::view(storage.data(), {1, huge, 3}, ml::DataType::float32, {3 * huge, 3, 1});
    // The expected hidden size is huge as well. With any other value the shape mismatch would be
    // reported first and the range check would not be reached. The storage holds just 64 floats,
    // so the error has to come before any element is read.
    expectProcessingFailed([&] { EncoderFrameView(hugeHidden, 3, huge).copyFrame(0, destination.data(), 1); },
                           "Hidden size exceeds supported range");
}

}  // namespace
}  // namespace tessarine
