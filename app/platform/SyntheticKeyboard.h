#pragma once

#include <initializer_list>

namespace vesperly::SyntheticKeyboard {

/// Synthetic key events through XTEST on the application's X connection. They
/// go to whatever window has the keyboard focus, as if typed. Each call returns
/// once the server has taken the events; false when there is no X connection
/// or no XTEST (nothing is sent then).
///
/// Thread-safety: GUI thread only.

/// A key of a chord: its X key symbol, and the Linux key code of the key that
/// carries it on a US layout, used when the current layout lacks the symbol
/// (a Cyrillic layout has no "v", yet applications bind Ctrl+V to its place).
struct ChordKey {
    unsigned long keysym;
    unsigned evdevFallback;
};

/// One press and one release of the X key code `keycode`.
bool pressAndRelease(unsigned keycode);

/// Presses the keys in order and releases them in reverse order.
bool sendChord(std::initializer_list<ChordKey> keys);

/// Control_L + v: the paste chord of most applications.
bool sendPasteChord();
/// Control_L + Shift_L + v: the paste chord of terminal emulators.
bool sendTerminalPasteChord();
/// Shift_L + Insert.
bool sendShiftInsert();

}  // namespace vesperly::SyntheticKeyboard
