/*
 * Pins down how a sound level becomes a bar: its height as a fraction, its place in the scrolling
 * row, its opacity and its height in pixels. Bars run from oldest at the front to newest at the
 * back. Several expectations are exact, so a change to the curve or the constants shows up here.
 */
#include "ui/LevelHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesperly {
namespace {

struct LevelCase {
    const char* name;
    float level;
    double expected;
};

class BarFractionTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BarFractionTest, MapsALevelToABarHeight) {
    // The tolerance covers double rounding only. That is why the Hundredth case widens 0.01f
    // instead of writing 0.01: the two differ enough to fail at 1e-12.
    EXPECT_NEAR(LevelHistory::barFraction(GetParam().level), GetParam().expected, 1e-12);
}

// NaN and negative levels must land on the silent height, not reach the power function. The case
// name becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarFractionTest,
    ::testing::Values(LevelCase{"Silence", 0.0f, 0.08}, LevelCase{"Negative", -0.3f, 0.08},
                      LevelCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(), 0.08},
                      LevelCase{"NegativeInfinity", -std::numeric_limits<float>::infinity(), 0.08},
                      LevelCase{"Full", 1.0f, 1.0}, LevelCase{"AboveFullIsCapped", 1.7f, 1.0},
                      LevelCase{"Infinity", std::numeric_limits<float>::infinity(), 1.0},
                      // 0.25^0.65 * 0.92 + 0.08: quiet levels are lifted well above linear.
                      LevelCase{"Quarter", 0.25f, std::pow(0.25, 0.65) * 0.92 + 0.08},
                      LevelCase{"Hundredth", 0.01f, std::pow(static_cast<double>(0.01f), 0.65) * 0.92 + 0.08}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LevelHistoryTest, StartsFlat) {
    const LevelHistory history;
    for (const double bar : history.bars()) EXPECT_EQ(bar, LevelHistory::kSilence);
}

TEST(LevelHistoryTest, NewLevelsEnterAtTheRightAndTheOldestLeavesAtTheLeft) {
    LevelHistory history;
    history.push(1.0f);
    EXPECT_EQ(history.bars().back(), 1.0);
    EXPECT_EQ(history.bars()[LevelHistory::kBarCount - 2], LevelHistory::kSilence);

    // One push fewer than there are bars moves the loud bar from the last index to index 0; the
    // push after the loop drops it.
    for (std::size_t i = 0; i < LevelHistory::kBarCount - 1; ++i) history.push(0.0f);
    EXPECT_EQ(history.bars().front(), 1.0) << "the loud bar has scrolled to the left edge";
    history.push(0.0f);
    for (const double bar : history.bars()) EXPECT_EQ(bar, LevelHistory::kSilence) << "and has now left";
}

TEST(LevelHistoryTest, FlattenResetsEveryBar) {
    LevelHistory history;
    // More pushes than the 22 bars, so not one is still silent before the reset.
    for (std::size_t i = 0; i < 30; ++i) history.push(0.9f);
    history.flatten();
    for (const double bar : history.bars()) EXPECT_EQ(bar, LevelHistory::kSilence);
}

TEST(LevelHistoryTest, OpacityRisesFromOldestToNewest) {
    EXPECT_DOUBLE_EQ(LevelHistory::opacity(0), 0.55);
    EXPECT_DOUBLE_EQ(LevelHistory::opacity(LevelHistory::kBarCount - 1), 1.0);
    // Index 7 is a third of the way to index 21, giving 0.55 + 0.15 = 0.70.
    EXPECT_DOUBLE_EQ(LevelHistory::opacity(7), 0.55 + 0.45 * 7.0 / 21.0);
}

TEST(LevelHistoryTest, DrawnHeightIsAtLeastThreePixelsAndAtMostTheTrack) {
    EXPECT_EQ(LevelHistory::drawnHeight(LevelHistory::kSilence, 22), 3.0);  // 1.76 would vanish
    EXPECT_EQ(LevelHistory::drawnHeight(1.0, 22), 22.0);
    EXPECT_DOUBLE_EQ(LevelHistory::drawnHeight(0.5, 22), 11.0);
}

}  // namespace
}  // namespace vesperly
