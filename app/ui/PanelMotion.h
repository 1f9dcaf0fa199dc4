#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace vesperly {

/// The recording panel's springs for QML animations: a duration and an easing
/// curve per spring (see Spring).
class PanelMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    /// Phase changes: response 0.32 s, damping 0.85.
    Q_PROPERTY(int phaseDuration READ phaseDuration CONSTANT)
    /// Running-time changes: response 0.12 s, damping 0.85.
    Q_PROPERTY(int elapsedDuration READ elapsedDuration CONSTANT)
    /// The step response both springs share over their own durations.
    Q_PROPERTY(QEasingCurve springEasing READ springEasing CONSTANT)

public:
    using QObject::QObject;

    int phaseDuration() const;
    int elapsedDuration() const;
    QEasingCurve springEasing() const;
};

}  // namespace vesperly
