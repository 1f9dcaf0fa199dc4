/*
 * Turns levels into bar heights kept in a fixed array, so a push shifts values and allocates
 * nothing.
 */
#include "ui/LevelHistory.h"

#include <algorithm>
#include <cmath>

namespace vesperly {

double LevelHistory::barFraction(float level) noexcept {
    const double v = level >= 0 ? static_cast<double>(level) : 0.0;  // NaN fails the test too
    // Level 0.25 gives about 0.41 * 0.92 + 0.08 = 0.45; level 1 gives exactly the cap.
    return std::min(std::pow(v, 0.65) * 0.92 + kSilence, 1.0);
}

double LevelHistory::opacity(std::size_t index) noexcept {
    const double position = static_cast<double>(std::min(index, kBarCount - 1)) / static_cast<double>(kBarCount - 1);
    return 0.55 + 0.45 * position;
}

double LevelHistory::drawnHeight(double fraction, double trackHeight) noexcept {
    return std::max(fraction * trackHeight, kMinimumDrawnHeight);
}

void LevelHistory::push(float level) noexcept {
    // The shift frees the last slot, which the new bar then fills.
    std::shift_left(bars_.begin(), bars_.end(), 1);
    bars_.back() = barFraction(level);
}

void LevelHistory::flatten() noexcept { bars_ = silentBars(); }

}  // namespace vesperly
