#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "core/ShortcutFacility.h"

namespace vesperly {

/// Turns presses and releases of the push-to-talk key into start and stop calls.
///
/// At construction it binds the shortcuts "pushToTalkISO" and "pushToTalkANSI" to
/// the key below Esc without modifiers (re-imposing them over whatever the
/// facility had stored) and installs its key handlers. Without dev mode a press
/// calls `onStart` and a release `onStop`. With dev mode a press arms a one-shot
/// hold timer: if it fires while the key is down, `onStart` is called and the
/// release calls `onStop`; a release before that is a tap and types the key's
/// character instead. `isDevMode` is asked on every key event.
///
/// Thread-safety: GUI thread only — construction, the facility's handlers, the
/// timer and the callbacks. The handlers hold the controller weakly, so it may be
/// destroyed before the facility.
class HotkeyController : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultHoldThreshold{180};
    static inline const QString kIsoShortcutName = QStringLiteral("pushToTalkISO");
    static inline const QString kAnsiShortcutName = QStringLiteral("pushToTalkANSI");
    /// Characters typed by a tap: the section sign of the ISO key, the grave
    /// accent of the ANSI key.
    static inline const QString kIsoTapCharacter = QStringLiteral("\u00A7");
    static inline const QString kAnsiTapCharacter = QStringLiteral("`");

    /// `facility` must outlive the controller's use of it (it may outlive the controller).
    HotkeyController(ShortcutFacility& facility, std::function<void()> onStart, std::function<void()> onStop,
                     std::function<bool()> isDevMode,
                     std::chrono::milliseconds holdThreshold = kDefaultHoldThreshold, QObject* parent = nullptr);

    std::chrono::milliseconds holdThreshold() const noexcept { return holdThreshold_; }

private:
    struct PendingTap {
        QString shortcutName;
        QString character;
    };

    void keyDown(const QString& shortcutName, const QString& character);
    void keyUp();
    void holdThresholdReached();

    ShortcutFacility& facility_;
    std::function<void()> onStart_;
    std::function<void()> onStop_;
    std::function<bool()> isDevMode_;
    std::chrono::milliseconds holdThreshold_;
    std::optional<PendingTap> pendingChar_;
    QTimer holdTimer_;
    bool isRecording_ = false;
};

}  // namespace vesperly
