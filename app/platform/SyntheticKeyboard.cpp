#include "platform/SyntheticKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include "platform/X11Connection.h"

namespace vesperly::SyntheticKeyboard {

namespace {

/// X key codes are evdev codes plus 8 on every current X server.
constexpr unsigned kEvdevOffset = 8;

unsigned keycodeOf(Display* display, KeySym symbol, unsigned evdevFallback) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    // A layout without the symbol (e.g. a Cyrillic one has no "v") still has
    // the key at its usual place, and applications bind Ctrl+V to that place.
    return code != 0 ? code : evdevFallback + kEvdevOffset;
}

}  // namespace

bool pressAndRelease(unsigned keycode) {
    if (!x11::hasXTest()) return false;
    Display* display = x11::display();
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    XSync(display, False);
    return true;
}

bool sendPasteChord() {
    if (!x11::hasXTest()) return false;
    Display* display = x11::display();
    const unsigned control = keycodeOf(display, XK_Control_L, KEY_LEFTCTRL);
    const unsigned v = keycodeOf(display, XK_v, KEY_V);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, v, True, CurrentTime);
    XTestFakeKeyEvent(display, v, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    return true;
}

}  // namespace vesperly::SyntheticKeyboard
