// The attention's table of projected positions: what a prediction reads must not
// depend on how the table grew, and its bfloat16 form is the float32 one rounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/Quantization.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/kinds/RelPositionAttention.h"

namespace tessarine::ml::kinds {
namespace {

using dnnl_rt::Linear;
using dnnl_rt::WeightMatrix;

constexpr std::int64_t kModel = 32, kHeads = 4, kHeadWidth = kModel / kHeads;

// The fixed seed gives equal weights on each call, which lets tables from separate
// PositionProjection objects be compared value for value.
Linear projection() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> w(kModel * kModel);
    for (float& x : w) x = dist(rng);
    return Linear::create(WeightMatrix::fromFloats(std::move(w), kModel, kModel), {});
}

// The table holding `frames` after asking for each of `steps` in turn.
std::shared_ptr<const PositionProjection::Table> grown(std::int64_t heads, std::initializer_list<std::int64_t> steps) {
    // A heads value of 0 yields a float32 table, kHeads a bfloat16 one split by head.
    const PositionProjection p(projection(), heads);
    std::shared_ptr<const PositionProjection::Table> table;
    std::int64_t firstRow = 0;
    for (const std::int64_t frames : steps) table = p.rows(frames, firstRow, 1);
    // The returned pointer shares ownership, so the table outlives p.
    return table;
}

TEST(PositionProjection, RowsDoNotDependOnHowTheTableGrew) {
    for (const std::int64_t heads : {std::int64_t{0}, kHeads}) {
        SCOPED_TRACE("bfloat16 heads " + std::to_string(heads));
        const auto once = grown(heads, {200});
        // Ends at the same 200 frames by way of smaller tables. Both must reach 256, so the reach
        // is rounded up and may not depend on the route.
        const auto steps = grown(heads, {1, 64, 65, 130, 200});
        EXPECT_EQ(once->reach, 256);
        EXPECT_EQ(steps->reach, once->reach);
        EXPECT_EQ(steps->values, once->values);
        EXPECT_EQ(steps->bfloat16, once->bfloat16);
    }
}

TEST(PositionProjection, BFloat16TableIsTheFloatTableRoundedAndHeadMajor) {
    const auto floats = grown(0, {70, 140});
    const auto halves = grown(kHeads, {70, 140});
    ASSERT_EQ(floats->reach, halves->reach);
    // The table has two rows for each unit of reach, and each row holds kModel values.
    const std::int64_t rows = 2 * floats->reach;
    ASSERT_EQ(floats->values.size(), static_cast<std::size_t>(rows * kModel));
    ASSERT_EQ(halves->bfloat16.size(), static_cast<std::size_t>(rows * kModel));
    EXPECT_TRUE(floats->bfloat16.empty());
    EXPECT_TRUE(halves->values.empty()) << "a bfloat16 table keeps no float32 copy";
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t head = 0; head < kHeads; ++head) {
            std::uint16_t expected[kHeadWidth];
            // The float table stores whole rows, so head 1 of row 2 starts at 2 × 32 + 8 = 72. The
            // bfloat16 table stores all rows of one head before the next, which puts the same 8
            // values at (rows + 2) × 8.
            toBFloat16(floats->values.data() + r * kModel + head * kHeadWidth, kHeadWidth, expected);
            for (std::int64_t c = 0; c < kHeadWidth; ++c) {
                ASSERT_EQ(halves->bfloat16[(head * rows + r) * kHeadWidth + c], expected[c])
                    << "row " << r << ", head " << head << ", column " << c;
            }
        }
    }
}

}  // namespace
}  // namespace tessarine::ml::kinds
