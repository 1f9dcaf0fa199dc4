#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <xcb/xcb.h>

namespace vesperly::x11 {

/// The window that has the keyboard focus, as far as pasting cares.
struct FocusedWindow {
    /// The focus window itself (it may be a child of the top-level window).
    xcb_window_t window = 0;
    /// The nearest window up from it that carries WM_CLASS: the application's
    /// top-level window (the focus window when none does).
    xcb_window_t topLevel = 0;
    /// The two halves of WM_CLASS, e.g. "xterm" and "XTerm"; empty when unset.
    QString instanceName;
    QString className;
    /// The owning process (_NET_WM_PID of the top-level window); 0 when unset.
    std::uint32_t processId = 0;
};

/// The focused window on the application's X connection, or nullopt when no
/// window has the focus (None, PointerRoot) or there is no X connection.
///
/// Thread-safety: GUI thread only.
std::optional<FocusedWindow> focusedWindow();

/// Whether two windows belong to the same X client (their resource ids share
/// the client's base).
bool sameClient(xcb_window_t a, xcb_window_t b);

}  // namespace vesperly::x11
