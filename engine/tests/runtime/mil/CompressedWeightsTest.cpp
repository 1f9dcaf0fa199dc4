// Compressed weights as the matrix kernels see them: 8-bit weights with one
// scale per output channel reach the kernels exactly as stored; other integer
// forms are requantised per row within half a step; palettes and masks expand.

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/mil/CompressedWeights.h"
#include "runtime/mil/ops/WeightLoading.h"

namespace tessarine::ml::mil {
namespace {

ConstPtr ints(DType type, Shape shape, std::vector<std::int32_t> v) { return ConstValue::ints(type, shape, std::move(v)); }
ConstPtr floats(Shape shape, std::vector<float> v) { return ConstValue::floats(DType::fp32, shape, std::move(v)); }

/// An int8 blob as the weight file holds it (the exact path needs stored bytes).
ConstPtr storedInt8(Shape shape, const std::vector<std::int8_t>& values) {
    auto bytes = std::make_shared<std::vector<std::int8_t>>(values);
    BlobData blob{DType::int8, reinterpret_cast<const std::byte*>(bytes->data()), bytes->size(), bytes->size()};
    return std::make_shared<const ConstValue>(shape, blob, bytes);
}

TEST(CompressedWeights, Int8PerChannelReachesTheKernelsAsStored) {
    const std::vector<std::int8_t> q = {-127, 5, 0, 127, -128, 3};
    const ConstPtr data = storedInt8(Shape{2, 3}, q);
    const auto affine = makeAffineWeight(data, floats(Shape{2}, {0.5f, 0.25f}), ints(DType::int8, Shape{2}, {0, 0}), 0);
    const auto rows = affine->int8Rows(2);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->values, q);
    EXPECT_EQ(rows->scales, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(affine->dequantize(), (std::vector<float>{-63.5f, 2.5f, 0.0f, 31.75f, -32.0f, 0.75f}));

    const auto blockwise = makeBlockwiseWeight(data, floats(Shape{2, 1}, {0.5f, 0.25f}), nullptr);
    const auto same = blockwise->int8Rows(2);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->values, q);
    EXPECT_EQ(same->scales, (std::vector<float>{0.5f, 0.25f}));

    // Through the loader of the matrix kernels: still 8-bit, still the same bytes.
    const ConstValue weight(DType::fp16, Shape{2, 3}, affine);
    const dnnl_rt::WeightMatrix m = ops::weightMatrix(weight, 2);
    ASSERT_TRUE(m.quantized());
    EXPECT_EQ(m.int8().values, q);
}

TEST(CompressedWeights, OtherIntegerFormsAreRequantisedPerRowWithinHalfAStep) {
    // uint8 with zero points along axis 1, and 4-bit blocks of 2 along the inputs.
    const auto affine = makeAffineWeight(ints(DType::uint8, Shape{2, 4}, {0, 255, 128, 7, 200, 13, 99, 255}),
                                         floats(Shape{4}, {0.01f, 0.02f, 0.03f, 0.04f}),
                                         ints(DType::uint8, Shape{4}, {128, 100, 3, 0}), 1);
    const auto blocks = makeBlockwiseWeight(ints(DType::int4, Shape{2, 4}, {-8, 7, 3, -1, 0, 5, -6, 2}),
                                            floats(Shape{2, 2}, {0.1f, 0.5f, 0.25f, 0.05f}), nullptr);
    for (const auto& w : {affine, blocks}) {
        const std::vector<float> exact = w->dequantize();
        const auto rows = w->int8Rows(2);
        ASSERT_TRUE(rows.has_value()) << w->describe();
        for (std::int64_t r = 0; r < 2; ++r) {
            for (std::int64_t c = 0; c < 4; ++c) {
                const float got = static_cast<float>(rows->values[static_cast<std::size_t>(r * 4 + c)]) * rows->scales[static_cast<std::size_t>(r)];
                EXPECT_LE(std::fabs(got - exact[static_cast<std::size_t>(r * 4 + c)]), 0.5f * rows->scales[static_cast<std::size_t>(r)] + 1e-7f)
                    << w->describe() << " " << r << "," << c;
            }
        }
    }
}

TEST(CompressedWeights, PalettesAndMasksExpandAndStayOffTheIntegerKernels) {
    // Two palettes of 4 entries over rows (2 rows each), vector size 1.
    const auto lut = makeLutWeight(ints(DType::uint2, Shape{4, 2}, {0, 3, 1, 2, 2, 2, 3, 0}), Shape{4, 2},
                                   floats(Shape{2, 1, 4, 1}, {0, 1, 2, 3, 10, 11, 12, 13}), 0);
    EXPECT_EQ(lut->dequantize(), (std::vector<float>{0, 3, 1, 2, 12, 12, 13, 10}));
    EXPECT_FALSE(lut->int8Rows(4).has_value());
    // A vector palette along axis 1: each index stands for 2 consecutive columns.
    const auto vec = makeLutWeight(ints(DType::uint1, Shape{2, 2}, {0, 1, 1, 0}), Shape{2, 2},
                                   floats(Shape{1, 1, 2, 2}, {1, 2, 3, 4}), 1);
    EXPECT_EQ(vec->dequantize(), (std::vector<float>{1, 2, 3, 4, 3, 4, 1, 2}));
    const auto sparse = makeSparseWeight(ints(DType::uint1, Shape{2, 3}, {1, 0, 0, 1, 1, 0}), Shape{2, 3},
                                         floats(Shape{3}, {7, 8, 9}));
    EXPECT_EQ(sparse->dequantize(), (std::vector<float>{7, 0, 0, 8, 9, 0}));
    EXPECT_FALSE(sparse->storedAsIntegers());
}

}  // namespace
}  // namespace tessarine::ml::mil
