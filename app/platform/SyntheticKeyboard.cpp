/*
 * Types key chords into the X session through the XTest extension. The paste functions name their
 * keys in pressing order and sendChord() resolves them to key codes before sending anything.
 * Without XTest, nothing is sent and the result is false; true means the events were sent, not
 * that a window acted on them.
 */
#include "platform/SyntheticKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <vector>

#include "platform/X11Connection.h"

namespace vesperly::SyntheticKeyboard {

namespace {

/// X key codes are evdev codes plus 8 on every current X server.
constexpr unsigned kEvdevOffset = 8;

unsigned keycodeOf(Display* display, const ChordKey& key) {
    // The current layout decides first. Zero means no key carries the symbol; then the evdev code
    // serves, for KEY_V 47 + 8 = 55.
    const KeyCode code = XKeysymToKeycode(display, key.keysym);
    return code != 0 ? code : key.evdevFallback + kEvdevOffset;
}

}  // namespace

bool pressAndRelease(unsigned keycode) {
    if (!x11::hasXTest()) return false;
    Display* display = x11::display();
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    // Flushes Xlib's buffer and waits until the server has processed the events.
    XSync(display, False);
    return true;
}

bool sendChord(std::initializer_list<ChordKey> keys) {
    if (!x11::hasXTest()) return false;
    Display* display = x11::display();
    std::vector<unsigned> codes;
    for (const ChordKey& key : keys) codes.push_back(keycodeOf(display, key));
    for (const unsigned code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    // Released in reverse, so the modifiers stay down until the last key is up.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    return true;
}

bool sendPasteChord() { return sendChord({{XK_Control_L, KEY_LEFTCTRL}, {XK_v, KEY_V}}); }

bool sendTerminalPasteChord() {
    return sendChord({{XK_Control_L, KEY_LEFTCTRL}, {XK_Shift_L, KEY_LEFTSHIFT}, {XK_v, KEY_V}});
}

bool sendShiftInsert() { return sendChord({{XK_Shift_L, KEY_LEFTSHIFT}, {XK_Insert, KEY_INSERT}}); }

}  // namespace vesperly::SyntheticKeyboard
