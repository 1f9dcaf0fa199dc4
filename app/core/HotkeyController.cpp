#include "core/HotkeyController.h"

#include <linux/input-event-codes.h>

#include <QPointer>
#include <QThread>

namespace vesperly {

KeyShortcut HotkeyController::defaultKey() { return KeyShortcut{KEY_GRAVE, Qt::NoModifier}; }

HotkeyController::HotkeyController(ShortcutFacility& facility, Callbacks callbacks,
                                   std::chrono::milliseconds holdThreshold, QObject* parent)
    : QObject(parent), facility_(facility), callbacks_(std::move(callbacks)), holdThreshold_(holdThreshold) {
    holdTimer_.setSingleShot(true);
    // A coarse timer may fire up to 5 % early or late, enough to turn a deliberate
    // short tap into a recording.
    holdTimer_.setTimerType(Qt::PreciseTimer);
    holdTimer_.setInterval(holdThreshold_);
    connect(&holdTimer_, &QTimer::timeout, this, &HotkeyController::holdThresholdReached);

    // The key the user chose is kept; only a first start (or a lost binding)
    // gets the key below Esc. On PC keyboards that key has one code on ISO and
    // ANSI layouts, so both names share one combination and the facility
    // delivers each event once.
    const std::optional<KeyShortcut> iso = facility_.shortcut(kIsoShortcutName);
    const std::optional<KeyShortcut> ansi = facility_.shortcut(kAnsiShortcutName);
    if (!iso && !ansi) setKey(defaultKey());
    else if (!iso) facility_.setShortcut(kIsoShortcutName, ansi);
    else if (!ansi) facility_.setShortcut(kAnsiShortcutName, iso);

    const QPointer<HotkeyController> weak(this);
    facility_.addKeyDownHandler(kIsoShortcutName, [weak](std::chrono::milliseconds time) {
        if (weak) weak->keyDown(kIsoShortcutName, kIsoTapCharacter, time);
    });
    facility_.addKeyUpHandler(kIsoShortcutName, [weak](std::chrono::milliseconds time) {
        if (weak) weak->keyUp(time);
    });
    facility_.addKeyDownHandler(kAnsiShortcutName, [weak](std::chrono::milliseconds time) {
        if (weak) weak->keyDown(kAnsiShortcutName, kAnsiTapCharacter, time);
    });
    facility_.addKeyUpHandler(kAnsiShortcutName, [weak](std::chrono::milliseconds time) {
        if (weak) weak->keyUp(time);
    });
    facility_.addKeyDownHandler(kCancelShortcutName, [weak](std::chrono::milliseconds) {
        if (weak && weak->cancelKeyActive_ && weak->callbacks_.onCancel) weak->callbacks_.onCancel();
    });
}

KeyShortcut HotkeyController::key() const {
    return facility_.shortcut(kIsoShortcutName).value_or(facility_.shortcut(kAnsiShortcutName).value_or(defaultKey()));
}

void HotkeyController::setKey(const KeyShortcut& key) {
    // A press under way belongs to the old key; its release will not come.
    holdTimer_.stop();
    press_.reset();
    if (isRecording_) {
        isRecording_ = false;
        callbacks_.onStop();
    }
    facility_.setShortcut(kIsoShortcutName, key);
    facility_.setShortcut(kAnsiShortcutName, key);
}

ShortcutState HotkeyController::keyState() const { return facility_.state(kIsoShortcutName); }

void HotkeyController::pickKey(std::function<void(bool changed)> done) {
    const QPointer<HotkeyController> weak(this);
    facility_.pickShortcut([weak, done = std::move(done)](const std::optional<KeyShortcut>& chosen) {
        const bool changed = weak && chosen && *chosen != weak->key();
        if (changed) weak->setKey(*chosen);
        if (done) done(changed);
    });
}

bool HotkeyController::setCancelKeyActive(bool active) {
    if (active == cancelKeyActive_) return true;
    cancelKeyActive_ = active;
    const std::optional<KeyShortcut> escape =
        active ? std::optional<KeyShortcut>(KeyShortcut{KEY_ESC, Qt::NoModifier}) : std::nullopt;
    return facility_.setTemporaryShortcut(kCancelShortcutName, escape);
}

RecordingMode HotkeyController::recordingMode() const {
    return callbacks_.recordingMode ? callbacks_.recordingMode() : RecordingMode::hold;
}

void HotkeyController::keyDown(const QString& shortcutName, const QString& character, std::chrono::milliseconds time) {
    Q_ASSERT_X(QThread::currentThread() == thread(), "HotkeyController", "key events must arrive on the GUI thread");
    if (recordingMode() == RecordingMode::toggle) {
        if (callbacks_.isRecording && callbacks_.isRecording()) callbacks_.onStop();
        else callbacks_.onStart();
        return;
    }
    if (!callbacks_.isDevMode()) {
        callbacks_.onStart();
        return;
    }
    // A press while a recording is held (a key repeat, or a release the facility
    // lost) keeps the recording: re-arming here would turn the coming release
    // into a tap that types a character and never stops the recording.
    if (isRecording_) return;
    holdTimer_.stop();
    press_ = Press{shortcutName, character, time};
    holdTimer_.start();
}

void HotkeyController::keyUp(std::chrono::milliseconds time) {
    Q_ASSERT_X(QThread::currentThread() == thread(), "HotkeyController", "key events must arrive on the GUI thread");
    if (recordingMode() == RecordingMode::toggle) return;
    if (!callbacks_.isDevMode()) {
        // Dev mode may have been switched off during a hold; this release ends it.
        isRecording_ = false;
        press_.reset();
        callbacks_.onStop();
        return;
    }
    holdTimer_.stop();
    const std::optional<Press> press = std::exchange(press_, std::nullopt);
    const bool wasRecording = std::exchange(isRecording_, false);
    if (!press) {
        if (wasRecording) callbacks_.onStop();
        return;
    }
    const bool tap = time - press->time < holdThreshold_;
    if (wasRecording) {
        // The timer fired late, after a release that came sooner than the
        // threshold: it was a tap after all.
        if (tap && callbacks_.onCancel) {
            callbacks_.onCancel();
            facility_.typeTapCharacter(press->shortcutName, press->character);
        } else {
            callbacks_.onStop();
        }
        return;
    }
    if (tap) {
        facility_.typeTapCharacter(press->shortcutName, press->character);
        return;
    }
    // Held past the threshold, but the timer has not run yet (the GUI thread was
    // busy): a hold is never typed. Too short to transcribe, it ends at once.
    callbacks_.onStart();
    callbacks_.onStop();
}

void HotkeyController::holdThresholdReached() {
    if (!press_) return;
    isRecording_ = true;
    callbacks_.onStart();
}

}  // namespace vesperly
