#pragma once

#include <QEasingCurve>

namespace vesperly {

/// A damped spring described the way designers give it: `response` is the
/// period of the undamped oscillation in seconds, `dampingFraction` the ratio to
/// critical damping (1 = no overshoot). Qt animations take a duration and an
/// easing curve, so the spring is turned into both: the duration is the time the
/// spring needs to settle within 0.1 % of its target, and the curve is the
/// spring's step response over that time.
///
/// Only underdamped springs (0 < dampingFraction < 1) are described.
///
/// Thread-safety: plain values and pure functions.
struct Spring {
    double response = 0.32;
    double dampingFraction = 0.85;

    /// Milliseconds after which the spring stays within 0.1 % of its target.
    int settleMilliseconds() const noexcept;

    /// The spring's position after `seconds`, from 0 (start) towards 1 (target).
    double position(double seconds) const noexcept;
};

/// The spring the panel's phase changes use: response 0.32 s, damping 0.85.
inline constexpr Spring kPhaseSpring{0.32, 0.85};
/// The spring the running time uses: response 0.12 s, damping 0.85.
inline constexpr Spring kElapsedSpring{0.12, 0.85};

/// The easing curve of a spring with damping fraction 0.85 run over its settle
/// time. Both panel springs share that damping, and a spring's curve over its
/// own settle time depends on the damping alone, so one curve serves both.
QEasingCurve springEasing085();

}  // namespace vesperly
