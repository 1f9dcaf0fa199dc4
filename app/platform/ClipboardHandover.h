#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <xcb/xcb.h>

#include "platform/ClipboardLoan.h"

namespace vesperly {

/// Lends the clipboard to one paste: offer() saves what the clipboard holds
/// (every format it offers, images included), puts the text on CLIPBOARD and
/// PRIMARY, and awaitTaken() watches for the receiving window to fetch it (its
/// client asking the application, which serves both selections, for the
/// text's data). Once fetched, and a moment later so a receiver that asks for
/// several formats gets them all, the saved content goes back on CLIPBOARD,
/// unless the user copied something else meanwhile. When nothing fetches the
/// text within kTakeTimeout, the text stays on the clipboard for a paste by
/// hand. PRIMARY keeps the text, as a selection would.
///
/// A second offer() before the first handover ended keeps the content saved
/// by the first, so the user's own content is what comes back.
///
/// Thread-safety: GUI thread only; needs a QGuiApplication on X11 for the
/// watching (elsewhere every handover ends as not taken).
class ClipboardHandover final : private QAbstractNativeEventFilter {
public:
    /// Receives whether the text was fetched.
    using Done = std::function<void(bool taken)>;

    static constexpr std::chrono::milliseconds kTakeTimeout{2000};
    static constexpr std::chrono::milliseconds kAfterTaken{300};

    ClipboardHandover();
    ~ClipboardHandover() override;

    ClipboardHandover(const ClipboardHandover&) = delete;
    ClipboardHandover& operator=(const ClipboardHandover&) = delete;

    /// Puts `text` on CLIPBOARD and PRIMARY; with `restoreAfterwards`, the
    /// clipboard's current content is saved for the return.
    void offer(const QString& text, bool restoreAfterwards);

    /// Waits for a client of `receiver` (any client when nullopt) to fetch the
    /// text, then restores (when asked to) and calls `done`, always on a later
    /// turn of the event loop. Replaces a wait under way, whose `done` gets
    /// whether its text had been fetched by then.
    void awaitTaken(std::optional<xcb_window_t> receiver, Done done);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void finish(bool taken);
    xcb_atom_t atom(const char* name) const;

    /// The user's content while it is lent.
    ClipboardLoan loan_;
    /// The content we put on the clipboard (owned by the clipboard).
    QPointer<QMimeData> offered_;
    std::optional<xcb_window_t> receiver_;
    Done done_;
    bool taken_ = false;
    QTimer timeout_;
    QTimer settle_;
    xcb_atom_t clipboardAtom_ = XCB_NONE;
    xcb_atom_t targetsAtom_ = XCB_NONE;
    xcb_atom_t timestampAtom_ = XCB_NONE;
};

}  // namespace vesperly
