#pragma once

class QWindow;

namespace vesperly {

/// Asks an X11 window manager to show `window` on every desktop (sticky, desktop
/// 0xFFFFFFFF) and to keep it out of taskbars and pagers. Call while the window
/// is hidden, before each show: managers drop these states when a window is
/// withdrawn, and read them when it is mapped. Does nothing off X11.
void keepOnAllDesktopsAndOffTaskbar(QWindow& window);

}  // namespace vesperly
