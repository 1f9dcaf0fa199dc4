/*
 * Covers the life of the recurrent state that is handed from one decoder call to the next:
 * allocation, sharing between copies, update from model outputs and reset. The arrays are held by
 * pointer, so several checks compare pointers to tell a replaced array from one changed in place.
 * The two ways to create a state differ in how they fail: init throws, while make logs a fault and
 * returns a state without arrays.
 */
#include "asr/decoder/TdtDecoderState.h"

#include <gtest/gtest.h>

#include "shared/ANEMemoryUtils.h"
#include "shared/AppLogger.h"
#include "testing/RecordingLogSink.h"

namespace tessarine {
namespace {

TEST(TdtDecoderStateTest, InitAllocatesZeroedAlignedArrays) {
    const auto state = TdtDecoderState::init(2);
    for (const auto& array : {state.hiddenState, state.cellState}) {
        ASSERT_TRUE(array);
        EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{2, 1, 640}));
        EXPECT_EQ(array->strides(), (std::vector<std::int64_t>{640, 640, 1}));
        EXPECT_EQ(array->dataType(), ml::DataType::float32);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        // Shape 2 x 1 x 640 holds 1280 elements, so index 1279 is the last one.
        EXPECT_EQ(array->value(1279), 0.0);
    }
    EXPECT_NE(state.hiddenState, state.cellState);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_THROW(TdtDecoderState::init(-1), ANEMemoryError);
}

TEST(TdtDecoderStateTest, MakeReportsAFailedAllocationInsteadOfThrowing) {
    auto sink = std::make_shared<testing::RecordingLogSink>();
    auto previous = setUnifiedLogSink(sink);
    const auto failed = TdtDecoderState::make(-1);
    const auto made = TdtDecoderState::make(1);
    // The old sink goes back before the first check, because a failing ASSERT returns from the
    // test at once and would leave the recording sink installed.
    setUnifiedLogSink(previous);
    EXPECT_FALSE(failed.hiddenState || failed.cellState);
    ASSERT_TRUE(made.hiddenState);
    EXPECT_EQ(made.hiddenState->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    // A single entry is expected although make ran twice, so the successful call must log nothing.
    const std::vector<testing::RecordingLogSink::Entry> expected{
        {"TDT", AppLogger::Level::fault,
         "Failed to allocate decoder state: " + ANEMemoryError(ANEMemoryError::Kind::allocationFailed).description()}};
    EXPECT_EQ(sink->entries, expected);
}

TEST(TdtDecoderStateTest, CopiesShareTheArraysAndResetClearsEverything) {
    auto state = TdtDecoderState::init(2);
    auto copy = state;
    // Copying a state copies the pointers, so a write through the copy shows up in the original.
    // Independent states need separate arrays.
    copy.hiddenState->setValue(5, 1.5);
    EXPECT_EQ(state.hiddenState->value(5), 1.5);

    state.cellState->setValue(1279, -2);
    state.lastToken = 4;
    state.predictorOutput = ml::MultiArray::make({1, 640, 1}, ml::DataType::float32);
    state.timeJump = -3;
    state.reset();
    EXPECT_EQ(state.hiddenState->value(5), 0.0);
    EXPECT_EQ(state.cellState->value(1279), 0.0);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    // Reset zeroes the existing arrays instead of allocating new ones. The copy therefore still
    // points to the same array and now sees zeros too.
    EXPECT_EQ(state.hiddenState, copy.hiddenState);

    TdtDecoderState empty;
    empty.lastToken = 1;
    empty.reset();  // no arrays: nothing to zero
    EXPECT_FALSE(empty.lastToken);
}

TEST(TdtDecoderStateTest, UpdateTakesWhicheverStateOutputsArePresent) {
    auto state = TdtDecoderState::init(2);
    const auto originalCell = state.cellState;
    auto newHidden = ml::MultiArray::make({2, 1, 640}, ml::DataType::float32);
    ml::DictionaryFeatureProvider outputs;
    outputs.set("h_out", newHidden);
    outputs.set("c_out", ml::FeatureValue::int64(1));  // not an array: ignored
    state.update(outputs);
    // The output array itself is adopted without copying its contents, so later writes to that
    // array would change the state. An output that is not usable leaves the old array in place.
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, originalCell);
}

}  // namespace
}  // namespace tessarine
