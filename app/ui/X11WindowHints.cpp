/*
 * Talks to the X server over Qt's own xcb connection to set a window's desktop and taskbar
 * properties and its input region. Both entry points return early when Qt has no X11 interface,
 * and otherwise end with a flush, because xcb only buffers requests until then.
 */
#include "ui/X11WindowHints.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vesperly {

namespace {

// xcb allocates replies with malloc, so they must be released with free() rather than delete.
struct FreeDeleter {
    void operator()(void* reply) const noexcept { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeDeleter>;

// Blocks for a round trip to the server. The 0 argument lets the server create a name it doesn't
// know yet, so XCB_ATOM_NONE here means that the request itself failed.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    const ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

void keepOnAllDesktopsAndOffTaskbar(QWindow& window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return;
    xcb_connection_t* connection = x11->connection();
    // winId() creates the native window if there is none yet, so the hints can be written before
    // the first show.
    const auto id = static_cast<xcb_window_t>(window.winId());

    const xcb_atom_t wmState = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t wmDesktop = internAtom(connection, "_NET_WM_DESKTOP");
    const std::array wanted{internAtom(connection, "_NET_WM_STATE_STICKY"),
                            internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                            internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    if (wmState == XCB_ATOM_NONE || wmDesktop == XCB_ATOM_NONE) return;

    // Keep whatever states are already set (Qt merges its own on show).
    std::vector<xcb_atom_t> states;
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, id, wmState, XCB_ATOM_ATOM, 0, 1024);
    const ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
    // A window without the property yields another type, and the list then starts empty.
    if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto* existing = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes: 8 bytes hold two 4-byte atoms.
        states.assign(existing, existing + xcb_get_property_value_length(reply.get()) / sizeof(xcb_atom_t));
    }
    for (const xcb_atom_t atom : wanted) {
        // Skips an atom that could not be interned and one already set, so repeated calls add no
        // duplicates.
        if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, wmState, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    const std::uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, wmDesktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(connection);
}

void setEmptyInputShape(QWindow& window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return;
    xcb_connection_t* connection = x11->connection();
    // Zero rectangles set an empty region; that differs from removing the shape, which would make
    // the whole window take input again.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(window.winId()), 0, 0, 0, nullptr);
    xcb_flush(connection);
}

}  // namespace vesperly
