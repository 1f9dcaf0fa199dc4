#pragma once

#include <xcb/xcb.h>

typedef struct _XDisplay Display;

namespace vesperly::x11 {

/// The application's own X connection (Qt's), or null when the application
/// does not run on X11 (no QGuiApplication, or another platform plugin).
/// Both handles name the same connection; Qt reads its events.
///
/// Thread-safety: GUI thread only, like every use of Qt's connection.
Display* display();
xcb_connection_t* connection();

/// The root window of the default screen; 0 without a connection.
xcb_window_t rootWindow();

/// True when the X server offers the XTEST extension, i.e. synthetic key events
/// reach other windows.
bool hasXTest();

}  // namespace vesperly::x11
