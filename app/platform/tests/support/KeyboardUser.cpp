/*
 * Acts on the X server through a connection separate from the program under test: it fakes keys
 * with XTEST, moves the focus, finds windows by title and holds grabs. Requests that return
 * nothing are followed by XSync(), so the server has processed them when the method returns;
 * queries wait for their reply anyway. Grabs belong to this connection, so closing it in the
 * destructor also releases them.
 */
#include "KeyboardUser.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <stdexcept>

namespace vesperly::testsupport {

KeyboardUser::KeyboardUser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + display);
}

KeyboardUser::~KeyboardUser() { XCloseDisplay(display_); }

void KeyboardUser::press(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XSync(display_, False);
}

void KeyboardUser::release(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    XSync(display_, False);
}

void KeyboardUser::pressFor(unsigned keycode, unsigned long heldMs) {
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    // Here the last argument is a delay in milliseconds, which the server waits before it acts on
    // the release. With heldMs at 300 both requests go out together and the key goes up 300 ms
    // after it went down.
    XTestFakeKeyEvent(display_, keycode, False, heldMs);
    XSync(display_, False);
}

unsigned KeyboardUser::keycodeOf(unsigned long keysym) { return XKeysymToKeycode(display_, keysym); }

void KeyboardUser::focus(unsigned long window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

unsigned long KeyboardUser::focusedWindow() {
    Window window = 0;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
}

unsigned long KeyboardUser::windowTitled(const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // This lists direct children of the root, so a window nested inside another one is not found.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return 0;
    Window seen = 0;
    for (unsigned i = 0; i < count && !seen; ++i) {
        XWindowAttributes attributes;
        // Unmapped windows are skipped: a title set before the window shows does not count yet.
        if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(display_, children[i], &name) && name) {
            if (title == name) seen = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return seen;
}

// Goes through XCB's checked request so that a refusal comes back here as an error object. Xlib
// would hand it to its error handler, which by default ends the process.
bool KeyboardUser::grabKey(unsigned keycode) {
    xcb_connection_t* connection = XGetXCBConnection(display_);
    const xcb_void_cookie_t cookie =
        xcb_grab_key_checked(connection, 0, DefaultRootWindow(display_), 0, static_cast<xcb_keycode_t>(keycode),
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    std::free(error);
    return error == nullptr;
}

bool KeyboardUser::grabKeyboard() {
    const int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
}

void KeyboardUser::ungrabKeyboard() {
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
}

void KeyboardUser::ungrabKey(unsigned keycode) {
    // The modifiers (0) and the window must be those of grabKey(), or the grab stays.
    XUngrabKey(display_, static_cast<int>(keycode), 0, DefaultRootWindow(display_));
    XSync(display_, False);
}

}  // namespace vesperly::testsupport
