/*
 * Inserts text into the focused X11 window, either by typing it or by offering it on the clipboard
 * and sending a paste chord. paste() takes one of three paths: typing, the clipboard alone when
 * XTEST is missing, or the clipboard plus a chord chosen for the focused window. Each path ends in
 * report(); on the chord path that happens later, when ClipboardHandover says whether the text was
 * taken.
 */
#include "platform/Paster.h"

#include "core/Log.h"
#include "core/PasteChord.h"
#include "core/TextMetrics.h"
#include "platform/ClipboardHandover.h"
#include "platform/SyntheticKeyboard.h"
#include "platform/X11Connection.h"
#include "platform/X11Focus.h"
#include "platform/X11Typist.h"

namespace vesperly {

namespace {

// Names a window for the log. A window with neither class nor instance name is shown by its id in
// hexadecimal, so 4194305 reads "window 0x400001".
QString describe(const std::optional<x11::FocusedWindow>& focus) {
    if (!focus) return QStringLiteral("no focused window");
    if (focus->className.isEmpty() && focus->instanceName.isEmpty())
        return QStringLiteral("window 0x%1").arg(focus->topLevel, 0, 16);
    return QStringLiteral("%1 (%2)").arg(focus->instanceName, focus->className);
}

bool send(PasteChord chord) {
    switch (chord) {
        case PasteChord::ctrlV: return SyntheticKeyboard::sendPasteChord();
        case PasteChord::ctrlShiftV: return SyntheticKeyboard::sendTerminalPasteChord();
        case PasteChord::shiftInsert: return SyntheticKeyboard::sendShiftInsert();
    }
    // Reached just for a value outside the three enumerators; the switch has no default case.
    return false;
}

}  // namespace

Paster::Paster() : clipboard_(std::make_unique<ClipboardHandover>()), typist_(std::make_unique<X11Typist>()) {}

// Defined here because the header merely forward-declares ClipboardHandover and X11Typist, and
// unique_ptr needs the complete types to delete them.
Paster::~Paster() = default;

void Paster::setOptions(const InsertionOptions& options) { options_ = options; }

void Paster::setOutcomeHandler(OutcomeHandler handler) { handler_ = std::move(handler); }

// Packs the process id into the upper 32 bits and the top-level window id into the lower ones:
// process 5 with window 0x400001 gives 0x500400001.
std::optional<quint64> Paster::focusedWindow() {
    const std::optional<x11::FocusedWindow> focus = x11::focusedWindow();
    if (!focus) return std::nullopt;
    // The server hands a closed client's window ids to the next client: the
    // process tells a new window from an old one.
    return (quint64(focus->processId) << 32) | focus->topLevel;
}

void Paster::report(const InsertionOutcome& outcome) {
    if (handler_) handler_(outcome);
}

void Paster::paste(const QString& text) {
    const bool trusted = x11::hasXTest();
    Log::info(QStringLiteral("Paste: axTrusted=%1 chars=%2")
                  .arg(trusted ? QStringLiteral("true") : QStringLiteral("false"))
                  .arg(userPerceivedLength(text)));
    if (trusted && options_.mode == InsertionMode::type) {
        typeText(text);
        return;
    }
    // The clipboard holds the text before any key is sent: the receiver asks
    // for it as soon as the chord arrives.
    clipboard_->offer(text, trusted && options_.restoreClipboard);
    // The text was offered above without restoring the old content, since the user now has to
    // paste it by hand and it must stay there.
    if (!trusted) {
        Log::error(kNotTrustedMessage);
        report(InsertionOutcome::failure(
            QStringLiteral("Couldn't paste: synthetic keyboard input is not available. The text is on the clipboard.")));
        return;
    }

    // The focus is read once, so the chord, the log line and the awaited receiver refer to the
    // same window. Without a focused window the chord is Ctrl+V, unless the mode asks for
    // Shift+Insert.
    const std::optional<x11::FocusedWindow> focus = x11::focusedWindow();
    const PasteChord chord =
        options_.mode == InsertionMode::shiftInsert
            ? PasteChord::shiftInsert
            : (focus ? pasteChordFor(options_.terminalClasses, focus->instanceName, focus->className) : PasteChord::ctrlV);
    Log::info(QStringLiteral("Paste: %1 into %2").arg(toString(chord), describe(focus)));
    send(chord);
    const std::optional<xcb_window_t> receiver = focus ? std::optional<xcb_window_t>(focus->window) : std::nullopt;
    // The outcome depends on whether the receiver takes the text, not on what send() returned.
    clipboard_->awaitTaken(receiver, [this](bool taken) { report(InsertionOutcome::ofPaste(taken)); });
}

void Paster::typeText(const QString& text) {
    // Read before typing, so the log names the window that had the focus when the first key went
    // out.
    const std::optional<x11::FocusedWindow> focus = x11::focusedWindow();
    const X11Typist::Result typed = typist_->type(text);
    if (typed.missing.isEmpty()) {
        Log::info(QStringLiteral("Paste: typed %1 characters into %2").arg(typed.typed).arg(describe(focus)));
        report(InsertionOutcome::success());
        return;
    }
    // Characters without a key make the whole insertion a failure, even if others were typed; the
    // message names the missing ones.
    Log::error(QStringLiteral("Paste: typed %1 characters into %2; no key types \"%3\"")
                   .arg(typed.typed)
                   .arg(describe(focus), typed.missing));
    report(InsertionOutcome::failure(QStringLiteral("Couldn't type \"%1\" on this keyboard.").arg(typed.missing)));
}

}  // namespace vesperly
