/*
 * Checks the layout arithmetic behind aligned arrays: strides derived from a shape, bytes per
 * element, and the block size that follows when the two are combined. The allocation test reads
 * the strides back from real arrays, so a change to the padding rule shows up there as well.
 */
#include "shared/ANEMemoryUtils.h"

#include <gtest/gtest.h>

namespace tessarine {
namespace {

using ml::DataType;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryUtilsTest, StridesPadTheInnermostDimensionToSixteen) {
    // Padding applies from two dimensions up. For {2, 3, 5} the innermost 5 rounds up to 16, which
    // is the middle stride, and 3 * 16 gives the outer 48.
    const std::pair<Shape, Shape> cases[] = {
        {{1, 240000}, {240000, 1}}, {{2, 1, 640}, {640, 640, 1}}, {{1, 1}, {16, 1}},
        {{1}, {1}},                 {{3, 20}, {32, 1}},           {{}, {}},
        {{2, 3, 5}, {48, 16, 1}},
    };
    for (const auto& [shape, strides] : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides) << ml::MultiArray::shapeString(shape);
    }
}

TEST(ANEMemoryUtilsTest, ElementSizes) {
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::int32), 4u);
}

TEST(ANEMemoryUtilsTest, AlignedArraysReservePaddedBlocks) {
    auto one = ANEMemoryUtils::createAlignedArray(Shape{1}, DataType::int32, true);
    EXPECT_EQ(one->storageBytes(), 64u);
    EXPECT_EQ(one->strides(), Shape{1});

    auto rows = ANEMemoryUtils::createAlignedArray(Shape{3, 20}, DataType::float32, true);
    EXPECT_EQ(rows->strides(), (Shape{32, 1}));
    // 3 rows * 32 padded elements * 4 bytes. The zero check below therefore covers the padding
    // too, not just the 60 real elements.
    EXPECT_EQ(rows->storageBytes(), 384u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rows->dataPointer()) % 64, 0u);
    const auto* bytes = static_cast<const unsigned char*>(rows->dataPointer());
    for (std::size_t i = 0; i < rows->storageBytes(); ++i) ASSERT_EQ(bytes[i], 0) << i;

    auto window = ANEMemoryUtils::createAlignedArray(Shape{1, 240000}, DataType::float32, false);
    EXPECT_EQ(window->storageBytes(), 960000u);
}

TEST(ANEMemoryUtilsTest, ImpossibleAllocationFailsWithAllocationFailed) {
    try {
        // 2^60 elements of 4 bytes are 2^62 bytes, which still fits in 64 bits, so the size cannot
        // wrap to a small one that would succeed.
        ANEMemoryUtils::createAlignedArray(Shape{1, std::int64_t{1} << 60}, DataType::float32, false);
        FAIL() << "expected allocationFailed";
    } catch (const ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ANEMemoryError::Kind::allocationFailed);
    }
}

}  // namespace
}  // namespace tessarine
