#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "core/DictationSettings.h"
#include "core/ShortcutFacility.h"

namespace vesperly {

/// Turns presses and releases of the push-to-talk key into start, stop and
/// cancel calls.
///
/// The key is bound under the two names "pushToTalkISO" and "pushToTalkANSI"
/// (the key below Esc by default, bound at the first start only: a key the user
/// chose is kept). In hold mode a press calls `onStart` and a release `onStop`;
/// with dev mode a press arms a one-shot hold timer: if it fires while the key
/// is down, `onStart` is called and the release calls `onStop`; a release
/// sooner than the hold threshold after the press (by the events' own times, so
/// a busy GUI thread cannot turn a tap into a hold) is a tap and types the key's
/// character instead. In toggle mode each press starts or stops, by whether a
/// recording runs, and releases do nothing. While setCancelKeyActive(true), Esc
/// calls `onCancel`.
///
/// Thread-safety: GUI thread only — construction, the facility's handlers, the
/// timer and the callbacks. The handlers hold the controller weakly, so it may be
/// destroyed before the facility.
class HotkeyController : public QObject {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void()> onStart;
        std::function<void()> onStop;
        /// Asked on every key event.
        std::function<bool()> isDevMode;
        /// Esc while the cancel key is active; empty: nothing.
        std::function<void()> onCancel;
        /// Asked on every key event; empty: hold.
        std::function<RecordingMode()> recordingMode;
        /// Whether a recording runs (toggle mode asks it); empty: never.
        std::function<bool()> isRecording;
    };

    static constexpr std::chrono::milliseconds kDefaultHoldThreshold{180};
    static inline const QString kIsoShortcutName = QStringLiteral("pushToTalkISO");
    static inline const QString kAnsiShortcutName = QStringLiteral("pushToTalkANSI");
    static inline const QString kCancelShortcutName = QStringLiteral("cancelRecording");
    /// Characters typed by a tap: the section sign of the ISO key, the grave
    /// accent of the ANSI key.
    static inline const QString kIsoTapCharacter = QStringLiteral("\u00A7");
    static inline const QString kAnsiTapCharacter = QStringLiteral("`");

    /// The key below Esc without modifiers.
    static KeyShortcut defaultKey();

    /// `facility` must outlive the controller's use of it (it may outlive the controller).
    HotkeyController(ShortcutFacility& facility, Callbacks callbacks,
                     std::chrono::milliseconds holdThreshold = kDefaultHoldThreshold, QObject* parent = nullptr);

    std::chrono::milliseconds holdThreshold() const noexcept { return holdThreshold_; }

    /// The push-to-talk combination.
    KeyShortcut key() const;
    /// Binds both push-to-talk names to `key` (stored by the facility).
    void setKey(const KeyShortcut& key);
    /// Whether the push-to-talk combination reaches the application.
    ShortcutState keyState() const;

    /// Lets the user choose the key through the facility; `done` receives
    /// whether the key changed.
    void pickKey(std::function<void(bool changed)> done);

    /// Takes Esc (true) or gives it back (false); false when it cannot be had.
    bool setCancelKeyActive(bool active);

private:
    struct Press {
        QString shortcutName;
        QString character;
        std::chrono::milliseconds time{0};
    };

    void keyDown(const QString& shortcutName, const QString& character, std::chrono::milliseconds time);
    void keyUp(std::chrono::milliseconds time);
    void holdThresholdReached();
    RecordingMode recordingMode() const;

    ShortcutFacility& facility_;
    Callbacks callbacks_;
    std::chrono::milliseconds holdThreshold_;
    /// The press under way in dev mode (until its release).
    std::optional<Press> press_;
    QTimer holdTimer_;
    bool isRecording_ = false;
    bool cancelKeyActive_ = false;
};

}  // namespace vesperly
