/*
 * Gives QML each spring's settling time as an animation duration, with one easing curve for both.
 */
#include "ui/PanelMotion.h"

#include "ui/SpringCurve.h"

namespace vesperly {

int PanelMotion::phaseDuration() const { return kPhaseSpring.settleMilliseconds(); }

int PanelMotion::elapsedDuration() const { return kElapsedSpring.settleMilliseconds(); }

QEasingCurve PanelMotion::springEasing() const { return springEasing085(); }

}  // namespace vesperly
