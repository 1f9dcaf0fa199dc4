/*
 * Pins down how a MultiArray maps a linear index to memory, who keeps that memory alive, and how
 * floats convert to half precision. Dense arrays own aligned storage, views lay a shape and
 * strides over memory from elsewhere, and value walks either in row-major logical order.
 */
#include "runtime/MultiArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessarine::ml {
namespace {

TEST(MultiArrayTest, DenseArrayIsAlignedZeroedAndRowMajor) {
    auto a = MultiArray::make({2, 3, 4}, DataType::float32);
    EXPECT_EQ(a->strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_EQ(a->count(), 24);
    EXPECT_TRUE(a->isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
    EXPECT_EQ(a->storageBytes() % 64, 0u);
    for (std::int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->value(i), 0.0);
    // Index 23 is [1, 2, 3]: 1 × 12 + 2 × 4 + 3 × 1 = 23.
    a->setValue(23, 5.5);
    EXPECT_EQ(a->data<float>()[23], 5.5f);
    EXPECT_THROW(a->data<std::int32_t>(), std::logic_error);
}

TEST(MultiArrayTest, LinearIndexFollowsPaddedAndNegativeStrides) {
    // A [2, 3] int32 view with rows padded to 4 elements.
    std::int32_t padded[8] = {1, 2, 3, -1, 4, 5, 6, -1};
    // Index 3 is row 1, column 0, at memory offset 4, so the -1 fillers are skipped.
    auto rows = MultiArray::view(padded, {2, 3}, DataType::int32, {4, 1});
    EXPECT_FALSE(rows->isContiguous());
    std::vector<double> seen;
    for (std::int64_t i = 0; i < rows->count(); ++i) seen.push_back(rows->value(i));
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // Reversed time axis: element 0 points at the last value in memory.
    float frames[3] = {10, 20, 30};
    // Index 2 has offset 2 × -1 from frames + 2, which is frames[0].
    auto reversed = MultiArray::view(frames + 2, {1, 3}, DataType::float32, {3, -1});
    EXPECT_EQ(reversed->value(0), 30.0);
    EXPECT_EQ(reversed->value(2), 10.0);
}

TEST(MultiArrayTest, ViewKeepsItsOwnerAlive) {
    auto owner = std::make_shared<std::vector<float>>(4, 2.0f);
    std::weak_ptr<std::vector<float>> watch = owner;
    auto v = MultiArray::view(owner->data(), {4}, DataType::float32, {1}, owner);
    // Drops the test's reference, leaving the view's as the only one.
    owner.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(v->value(3), 2.0);
    v.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(MultiArrayTest, RejectsNegativeDimensionsAndShortStorage) {
    EXPECT_THROW(MultiArray::make({-1, 2}, DataType::float32), std::invalid_argument);
    // Four rows of four floats need 64 bytes, twice the 32 offered.
    EXPECT_THROW(MultiArray::allocate({4, 4}, DataType::float32, {4, 1}, 32, false), std::invalid_argument);
}

TEST(MultiArrayTest, HalfPrecisionRoundTripsRepresentableValuesAndRoundsToNearestEven) {
    struct Case {
        float in;
        std::uint16_t bits;
    };
    // 65520 lies halfway between 65504, the largest finite half, and 65536, and becomes infinity.
    // Halves just above 1 are 1/1024 apart, so 1 + 1/2048 is a tie that goes down to 1 and 1 +
    // 3/2048 one that goes up.
    const Case cases[] = {
        {0.0f, 0x0000},       {-0.0f, 0x8000},   {1.0f, 0x3c00},      {-2.0f, 0xc000},
        {65504.0f, 0x7bff},   {65520.0f, 0x7c00}, {5.9604645e-8f, 0x0001},  // smallest subnormal
        {6.1035156e-5f, 0x0400},                                           // smallest normal
        {1.0f + 1.0f / 2048, 0x3c00},                                      // tie rounds to even
        {1.0f + 3.0f / 2048, 0x3c02},
        {std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatToHalf(c.in), c.bits) << c.in;
        // Inputs that were rounded can't come back unchanged, so these three are checked in one
        // direction only.
        if (c.in != 65520.0f && c.in != 1.0f + 1.0f / 2048 && c.in != 1.0f + 3.0f / 2048) {
            EXPECT_EQ(halfToFloat(c.bits), c.in) << c.in;
        }
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
}

}  // namespace
}  // namespace tessarine::ml
