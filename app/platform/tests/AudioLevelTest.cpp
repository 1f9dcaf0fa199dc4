/*
 * Checks audioLevel() against a table: the level is the block's RMS in decibels, plus 50, over 50,
 * clamped to 0 to 1, so 0.1 is -20 dB and gives 30 / 50 = 0.6. An empty block and one with a NaN
 * must give 0.
 */
#include "platform/AudioLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vesperly {
namespace {

struct LevelCase {
    const char* name;
    std::vector<float> block;
    float level;
};

std::vector<float> constant(float value, std::size_t count = 320) { return std::vector<float>(count, value); }

// The sign flips on each sample, so the mean is near 0 while the RMS stays at the given value: a
// level taken from the mean would fail.
std::vector<float> alternating(float value, std::size_t count = 320) {
    std::vector<float> block(count);
    for (std::size_t i = 0; i < count; ++i) block[i] = i % 2 ? -value : value;
    return block;
}

TEST(AudioLevelTest, MapsTheBlockRmsFromMinus50To0DecibelsOntoZeroToOne) {
    const float minus25Decibels = std::pow(10.0f, -25.0f / 20);
    const LevelCase cases[] = {
        {"0.1 is -20 dB", constant(0.1f), 0.6f},
        {"silence", constant(0.0f), 0.0f},
        {"full scale", alternating(1.0f), 1.0f},
        {"-25 dB is half way", alternating(minus25Decibels), 0.5f},
        {"-60 dB is below the floor", constant(0.001f), 0.0f},
        {"over full scale is clamped", constant(2.0f), 1.0f},
        {"a single sample", {0.1f}, 0.6f},
        {"empty block", {}, 0.0f},
        {"not a number", {0.5f, std::numeric_limits<float>::quiet_NaN()}, 0.0f},
    };
    for (const LevelCase& c : cases) EXPECT_NEAR(audioLevel(c.block), c.level, 1e-5f) << c.name;
}

}  // namespace
}  // namespace vesperly
