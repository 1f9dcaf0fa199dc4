#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/DictationSettings.h"

namespace vesperly {

/// How the paster inserts text; taken from the user's settings.
struct InsertionOptions {
    InsertionMode mode = InsertionMode::paste;
    bool restoreClipboard = true;
    /// Window classes that paste with Ctrl+Shift+V (see DictationSettings).
    QStringList terminalClasses;

    bool operator==(const InsertionOptions&) const = default;
};

/// What became of one insertion.
struct InsertionOutcome {
    /// The text reached the focused window (as far as the paster can tell).
    bool inserted = false;
    /// For the user when it did not: what happened and where the text is now.
    QString problem;

    static InsertionOutcome success() { return {true, {}}; }
    static InsertionOutcome failure(QString problem) { return {false, std::move(problem)}; }
    /// A paste's outcome once it is known whether the window fetched the
    /// text, logged as such; when it did not, the text is on the clipboard.
    static InsertionOutcome ofPaste(bool taken);
};

/// Delivers a finished transcript to the focused window.
///
/// Thread-safety: called on the GUI thread only; the outcome handler runs there.
class PasterInterface {
public:
    using OutcomeHandler = std::function<void(const InsertionOutcome&)>;

    virtual ~PasterInterface() = default;

    /// Takes effect from the next paste() on.
    virtual void setOptions(const InsertionOptions& options) = 0;

    /// Receives the outcome of every paste(), once per call, possibly on a later
    /// turn of the event loop (when the paster waits to see the text taken).
    virtual void setOutcomeHandler(OutcomeHandler handler) = 0;

    /// An identity of the window text would go to now (the focused top-level
    /// window), or nullopt when it cannot be told.
    virtual std::optional<quint64> focusedWindow() = 0;

    /// Delivers `text` to the focused window as the options say: through the
    /// clipboard and the paste keystroke, or typed key by key. Never throws;
    /// failures reach the outcome handler and the log.
    virtual void paste(const QString& text) = 0;
};

}  // namespace vesperly
