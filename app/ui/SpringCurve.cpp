#include "ui/SpringCurve.h"

#include <cmath>
#include <numbers>

namespace vesperly {

namespace {

/// Radians of the undamped angular frequency after which the spring stays within
/// 0.1 % of its target: its swing is bounded by e^(-zeta*omegaT) / sqrt(1 - zeta^2).
double settleOmegaT(double zeta) noexcept { return std::log(1000.0 / std::sqrt(1.0 - zeta * zeta)) / zeta; }

/// Step response of an underdamped spring (0 < zeta < 1) at `omegaT` radians of
/// the undamped angular frequency.
double stepResponse(double zeta, double omegaT) noexcept {
    const double root = std::sqrt(1.0 - zeta * zeta);
    const double envelope = std::exp(-zeta * omegaT);
    return 1.0 - envelope * (std::cos(root * omegaT) + zeta / root * std::sin(root * omegaT));
}

/// The spring with damping 0.85 over its settle time, progress 0...1.
qreal easing085(qreal progress) {
    constexpr double zeta = 0.85;
    if (progress >= 1.0) return 1.0;
    if (progress <= 0.0) return 0.0;
    // Over its settle time a spring turns through the same angle, whatever its
    // response.
    return stepResponse(zeta, progress * settleOmegaT(zeta));
}

}  // namespace

int Spring::settleMilliseconds() const noexcept {
    const double omega = 2.0 * std::numbers::pi / response;
    return static_cast<int>(std::lround(settleOmegaT(dampingFraction) / omega * 1000.0));
}

double Spring::position(double seconds) const noexcept {
    if (seconds <= 0) return 0;
    const double omega = 2.0 * std::numbers::pi / response;
    return stepResponse(dampingFraction, omega * seconds);
}

QEasingCurve springEasing085() {
    QEasingCurve curve;
    curve.setCustomType(&easing085);
    return curve;
}

}  // namespace vesperly
