#pragma once

namespace vesperly::SyntheticKeyboard {

/// Synthetic key events through XTEST on the application's X connection. They
/// go to whatever window has the keyboard focus, as if typed. Each call returns
/// once the server has taken the events; false when there is no X connection
/// or no XTEST (nothing is sent then).
///
/// Thread-safety: GUI thread only.

/// One press and one release of the X key code `keycode`.
bool pressAndRelease(unsigned keycode);

/// The paste chord: Control_L down, v down, v up, Control_L up.
bool sendPasteChord();

}  // namespace vesperly::SyntheticKeyboard
