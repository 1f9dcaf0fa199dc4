/*
 * Finds the window with the keyboard focus and the application it belongs to. focusedWindow() asks
 * the server for the focus, then climbs from that window towards the root until readClass() finds
 * a class, and reads the process id from the same window. Every query waits for its reply, and a
 * window that vanishes meanwhile yields a null reply, which counts as "not found".
 */
#include "platform/X11Focus.h"

#include <cstdlib>
#include <cstring>

#include "platform/X11Connection.h"

namespace vesperly::x11 {

namespace {

/// Reads WM_CLASS ("instance\0class\0"); false when the window has none (or is gone).
bool readClass(xcb_connection_t* connection, xcb_window_t window, FocusedWindow& into) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (!reply) return false;
    const int length = xcb_get_property_value_length(reply);
    const bool found = reply->type == XCB_ATOM_STRING && length > 0;
    if (found) {
        const char* value = static_cast<const char*>(xcb_get_property_value(reply));
        // The property need not end in a NUL, so the scan is bounded by its length. For
        // "xterm\0XTerm\0" the length is 12 and first is 5; the class starts at offset 6 with at
        // most 6 bytes left.
        const std::size_t first = strnlen(value, static_cast<std::size_t>(length));
        into.instanceName = QString::fromLocal8Bit(value, static_cast<qsizetype>(first));
        if (first + 1 < static_cast<std::size_t>(length)) {
            const char* second = value + first + 1;
            into.className =
                QString::fromLocal8Bit(second, static_cast<qsizetype>(strnlen(second, length - first - 1)));
        }
    }
    std::free(reply);
    return found;
}

std::uint32_t processOf(xcb_connection_t* connection, xcb_window_t window) {
    static const char kName[] = "_NET_WM_PID";
    // The 1 asks for the atom only if it exists already; when it does not, no window can carry the
    // property.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
    if (!atom) return 0;
    const xcb_atom_t pidAtom = atom->atom;
    std::free(atom);
    if (pidAtom == XCB_NONE) return 0;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (!reply) return 0;
    std::uint32_t pid = 0;
    // Clients set this property themselves, so type, format and size are checked before the copy;
    // otherwise the id stays 0.
    if (reply->type == XCB_ATOM_CARDINAL && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
        std::memcpy(&pid, xcb_get_property_value(reply), sizeof pid);
    std::free(reply);
    return pid;
}

}  // namespace

std::optional<FocusedWindow> focusedWindow() {
    xcb_connection_t* connection = x11::connection();
    if (!connection) return std::nullopt;
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    if (!focus) return std::nullopt;
    const xcb_window_t window = focus->focus;
    std::free(focus);
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;

    // Until a class is found, the focus window stands in as its own top level.
    FocusedWindow found{window, window, {}, {}};
    // Toolkits often focus a child window; the class sits on the top level.
    for (xcb_window_t current = window; current != XCB_NONE;) {
        if (readClass(connection, current, found)) {
            found.topLevel = current;
            found.processId = processOf(connection, current);
            break;
        }
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr);
        if (!tree) break;
        const xcb_window_t parent = tree->parent;
        const xcb_window_t root = tree->root;
        std::free(tree);
        // The climb ends below the root, which would otherwise be taken for the application's
        // window.
        if (parent == root) break;
        current = parent;
    }
    return found;
}

bool sameClient(xcb_window_t a, xcb_window_t b) {
    xcb_connection_t* connection = x11::connection();
    if (!connection) return false;
    // The mask covers the id bits a client chooses itself; the others name the client. With mask
    // 0x001fffff, 0x02600007 and 0x02600010 both reduce to 0x02600000 and match, while 0x02800007
    // does not.
    const std::uint32_t clientBits = ~xcb_get_setup(connection)->resource_id_mask;
    return (a & clientBits) == (b & clientBits);
}

}  // namespace vesperly::x11
