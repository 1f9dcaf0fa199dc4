#pragma once

#include <memory>

#include "core/PasterInterface.h"

namespace vesperly {

class ClipboardHandover;
class X11Typist;

/// Inserts a transcript into the focused X11 window, as the options say:
///
/// - paste: the text goes on the clipboard (CLIPBOARD and PRIMARY, served by
///   the application) before the paste chord is sent through XTEST: Ctrl+V, or
///   the chord the terminal list gives for the focused window's class
///   (Ctrl+Shift+V, Shift+Insert). The paste counts as done once the focused
///   window's client has fetched the text; then the clipboard's previous
///   content comes back (ClipboardHandover), when so chosen.
/// - shiftInsert: the same with Shift+Insert for every window.
/// - type: key presses per character on the active layout (X11Typist); the
///   clipboard is not touched.
///
/// Writes "Paste: axTrusted=<true|false> chars=<n>" (n counts user-perceived
/// characters) first. Without synthetic input (no XTEST, no X11) the text is
/// left on the clipboard and the error line about it follows. Every paste then
/// ends with a line saying what really happened and one outcome for the
/// handler: a success only when the text was taken (or every character
/// typed). A window that does not take the text leaves it on the clipboard.
/// Never throws.
///
/// Thread-safety: GUI thread only; needs a QGuiApplication.
class Paster final : public PasterInterface {
public:
    static inline const QString kNotTrustedMessage =
        QStringLiteral("Paste: Accessibility permission not granted. Text left on clipboard — Ctrl+V manually.");

    Paster();
    ~Paster() override;

    void setOptions(const InsertionOptions& options) override;
    void setOutcomeHandler(OutcomeHandler handler) override;
    std::optional<quint64> focusedWindow() override;
    void paste(const QString& text) override;

private:
    void report(const InsertionOutcome& outcome);
    void typeText(const QString& text);

    InsertionOptions options_;
    OutcomeHandler handler_;
    std::unique_ptr<ClipboardHandover> clipboard_;
    std::unique_ptr<X11Typist> typist_;
};

}  // namespace vesperly
