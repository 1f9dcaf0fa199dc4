#pragma once

#include <QString>

namespace vesperly {

/// Delivers a finished transcript to the focused window.
///
/// Thread-safety: called on the GUI thread only.
class PasterInterface {
public:
    virtual ~PasterInterface() = default;

    /// Replaces the clipboard's text with `text` and sends the paste keystroke to
    /// the focused window. Never throws; failures are the paster's to log.
    virtual void paste(const QString& text) = 0;
};

}  // namespace vesperly
