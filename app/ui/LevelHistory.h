#pragma once

#include <array>
#include <cstddef>

namespace vesperly {

/// The recording panel's scrolling waveform: the last 22 microphone levels as
/// bar heights, oldest first (index 0 is drawn at the left).
///
/// Thread-safety: a plain value; not shared.
class LevelHistory {
public:
    static constexpr std::size_t kBarCount = 22;
    /// The height of a silent bar, as a fraction of the waveform's height.
    static constexpr double kSilence = 0.08;
    /// No bar is drawn shorter than this many pixels.
    static constexpr double kMinimumDrawnHeight = 3.0;

    using Bars = std::array<double, kBarCount>;

    /// The bar height for one level: v^0.65 * 0.92 + 0.08, capped at 1, where a
    /// negative level or one that is not a number counts as 0.
    static double barFraction(float level) noexcept;

    /// Opacity of bar `index`: 0.55 for the oldest, rising evenly to 1.0 for the
    /// newest.
    static double opacity(std::size_t index) noexcept;

    /// The drawn height of a bar of `fraction` in a waveform `trackHeight` tall.
    static double drawnHeight(double fraction, double trackHeight) noexcept;

    /// Drops the oldest bar and appends the bar for `level`.
    void push(float level) noexcept;

    /// Every bar back to silence.
    void flatten() noexcept;

    const Bars& bars() const noexcept { return bars_; }

private:
    static constexpr Bars silentBars() {
        Bars bars{};
        for (double& bar : bars) bar = kSilence;
        return bars;
    }

    Bars bars_ = silentBars();
};

}  // namespace vesperly
