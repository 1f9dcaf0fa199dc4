#include "core/HotkeyController.h"

#include <linux/input-event-codes.h>

#include <QPointer>
#include <QThread>

namespace vesperly {

HotkeyController::HotkeyController(ShortcutFacility& facility, std::function<void()> onStart,
                                   std::function<void()> onStop, std::function<bool()> isDevMode,
                                   std::chrono::milliseconds holdThreshold, QObject* parent)
    : QObject(parent),
      facility_(facility),
      onStart_(std::move(onStart)),
      onStop_(std::move(onStop)),
      isDevMode_(std::move(isDevMode)),
      holdThreshold_(holdThreshold) {
    holdTimer_.setSingleShot(true);
    // A coarse timer may fire up to 5 % early or late, enough to turn a deliberate
    // short tap into a recording.
    holdTimer_.setTimerType(Qt::PreciseTimer);
    holdTimer_.setInterval(holdThreshold_);
    connect(&holdTimer_, &QTimer::timeout, this, &HotkeyController::holdThresholdReached);

    // On PC keyboards the key below Esc has one code on ISO and ANSI layouts, so
    // both names are bound to it; the facility delivers each event once.
    const KeyShortcut keyBelowEscape{KEY_GRAVE, Qt::NoModifier};
    facility_.setShortcut(kIsoShortcutName, keyBelowEscape);
    facility_.setShortcut(kAnsiShortcutName, keyBelowEscape);

    const QPointer<HotkeyController> weak(this);
    facility_.addKeyDownHandler(kIsoShortcutName, [weak] {
        if (weak) weak->keyDown(kIsoShortcutName, kIsoTapCharacter);
    });
    facility_.addKeyUpHandler(kIsoShortcutName, [weak] {
        if (weak) weak->keyUp();
    });
    facility_.addKeyDownHandler(kAnsiShortcutName, [weak] {
        if (weak) weak->keyDown(kAnsiShortcutName, kAnsiTapCharacter);
    });
    facility_.addKeyUpHandler(kAnsiShortcutName, [weak] {
        if (weak) weak->keyUp();
    });
}

void HotkeyController::keyDown(const QString& shortcutName, const QString& character) {
    Q_ASSERT_X(QThread::currentThread() == thread(), "HotkeyController", "key events must arrive on the GUI thread");
    if (!isDevMode_()) {
        onStart_();
        return;
    }
    // A press while a recording is held (a key repeat, or a release the facility
    // lost) keeps the recording: re-arming here would turn the coming release
    // into a tap that types a character and never stops the recording.
    if (isRecording_) return;
    holdTimer_.stop();
    pendingChar_ = PendingTap{shortcutName, character};
    holdTimer_.start();
}

void HotkeyController::keyUp() {
    Q_ASSERT_X(QThread::currentThread() == thread(), "HotkeyController", "key events must arrive on the GUI thread");
    if (!isDevMode_()) {
        // Dev mode may have been switched off during a hold; this release ends it.
        isRecording_ = false;
        onStop_();
        return;
    }
    if (isRecording_) {
        isRecording_ = false;
        onStop_();
        return;
    }
    holdTimer_.stop();
    if (!pendingChar_) return;
    const PendingTap tap = std::move(*pendingChar_);
    pendingChar_.reset();
    facility_.typeTapCharacter(tap.shortcutName, tap.character);
}

void HotkeyController::holdThresholdReached() {
    pendingChar_.reset();
    isRecording_ = true;
    onStart_();
}

}  // namespace vesperly
