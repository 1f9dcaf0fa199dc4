/*
 * Checks the spring timing against closed-form damped-oscillator formulas worked out here
 * independently. The first two tests cover settle times and motion, and the last ties the shared
 * easing curve to both springs.
 */
#include "ui/SpringCurve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesperly {
namespace {

TEST(SpringCurveTest, DurationsAreTheSettleTimesOfBothSprings) {
    // ln(1000 / sqrt(1 - 0.85^2)) / (0.85 * 2 pi / response)
    EXPECT_EQ(kPhaseSpring.settleMilliseconds(), 452);
    // The formula comes to about 1.413 times the response, so 170 ms means a response near 0.12 s
    // and 452 ms one near 0.32 s.
    EXPECT_EQ(kElapsedSpring.settleMilliseconds(), 170);
}

TEST(SpringCurveTest, StartsAtRestAndSettlesWithLittleOvershoot) {
    const Spring spring = kPhaseSpring;
    EXPECT_EQ(spring.position(0), 0.0);
    const double settle = spring.settleMilliseconds() / 1000.0;
    double peak = 0;
    // The peak comes at about 0.67 of the settle time, so this window contains it.
    for (int i = 0; i <= 1000; ++i) peak = std::max(peak, spring.position(settle * i / 1000.0));
    // Damping 0.85 overshoots by exp(-pi * 0.85 / sqrt(1 - 0.85^2)), about 0.63 %.
    const double overshoot = std::exp(-std::numbers::pi * 0.85 / std::sqrt(1 - 0.85 * 0.85));
    EXPECT_NEAR(peak, 1 + overshoot, 1e-4);
    // At the settle time the oscillation's envelope has shrunk to 1/1000, which is the tolerance
    // used here.
    for (int i = 0; i <= 100; ++i) EXPECT_NEAR(spring.position(settle * (1 + i / 100.0)), 1.0, 1e-3);
    EXPECT_LT(spring.position(spring.response / 4), 0.6) << "a spring, not a jump";
}

TEST(SpringCurveTest, OneEasingCurveFollowsBothSpringsOverTheirDurations) {
    const QEasingCurve curve = springEasing085();
    EXPECT_EQ(curve.valueForProgress(0), 0.0);
    EXPECT_EQ(curve.valueForProgress(1), 1.0);
    for (const Spring spring : {kPhaseSpring, kElapsedSpring}) {
        // The curve is sampled against the exact settle time, not the rounded
        // milliseconds the animation uses.
        const double zeta = spring.dampingFraction;
        const double settle =
            std::log(1000.0 / std::sqrt(1 - zeta * zeta)) / (zeta * 2 * std::numbers::pi / spring.response);
        // Progress is a fraction of each spring's own settle time, which cancels the response and
        // lets one curve serve both.
        for (const double progress : {0.05, 0.2, 0.35, 0.5, 0.8}) {
            EXPECT_NEAR(curve.valueForProgress(progress), spring.position(progress * settle), 1e-9)
                << "response " << spring.response << " at " << progress;
        }
    }
}

}  // namespace
}  // namespace vesperly
