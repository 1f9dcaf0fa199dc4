#pragma once

#include "core/PasterInterface.h"

namespace vesperly {

/// Pastes a transcript into the focused window: the text replaces the
/// clipboard's contents (CLIPBOARD selection, served by Qt for as long as the
/// application owns it) and the paste chord Control+V is sent through XTEST.
///
/// Writes "Paste: axTrusted=<true|false> chars=<n>" (n counts user-perceived
/// characters) before pasting and, when synthetic input is not available, the
/// error line about the text left on the clipboard after it. Never throws.
///
/// Thread-safety: GUI thread only; needs a QGuiApplication.
class Paster final : public PasterInterface {
public:
    static inline const QString kNotTrustedMessage =
        QStringLiteral("Paste: Accessibility permission not granted. Text left on clipboard — Ctrl+V manually.");

    void paste(const QString& text) override;
};

}  // namespace vesperly
