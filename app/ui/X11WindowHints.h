#pragma once

class QWindow;

namespace vesperly {

/// Asks an X11 window manager to show `window` on every desktop (sticky, desktop
/// 0xFFFFFFFF) and to keep it out of taskbars and pagers. Call while the window
/// is hidden, before each show: managers drop these states when a window is
/// withdrawn, and read them when it is mapped. Does nothing off X11.
void keepOnAllDesktopsAndOffTaskbar(QWindow& window);

/// Gives `window` an empty input shape, so every click goes to whatever lies
/// beneath. Qt sets this shape when it creates a window that is transparent for
/// input, but some window managers (openbox among them) copy a client's input
/// shape onto their frame only when told it changed, and a shape set before the
/// manager took the window on is never copied. Calling this once the window is
/// mapped (on each expose) tells them. Does nothing off X11.
void setEmptyInputShape(QWindow& window);

}  // namespace vesperly
