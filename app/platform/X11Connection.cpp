/*
 * Hands out the X handles of the connection Qt opened, so that other code shares it instead of
 * opening its own. Nothing is cached or owned here: the handles are asked of Qt at every call, and
 * without them the results are null, 0 or false.
 */
#include "platform/X11Connection.h"

#include <QGuiApplication>

// Xlib defines macros (Bool, Status, ...) that clash with Qt names: after Qt.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vesperly::x11 {

namespace {

QNativeInterface::QX11Application* qtX11() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

}  // namespace

Display* display() {
    auto* x11 = qtX11();
    return x11 ? x11->display() : nullptr;
}

xcb_connection_t* connection() {
    auto* x11 = qtX11();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow() {
    Display* d = display();
    return d ? static_cast<xcb_window_t>(DefaultRootWindow(d)) : 0;
}

bool hasXTest() {
    Display* d = display();
    if (!d) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor) == True;
}

}  // namespace vesperly::x11
