#pragma once

#include <QList>
#include <Qt>

class QWindow;

namespace vesperly {

/// Whether a top-level window of this type and these flags may take keyboard
/// focus: ordinary windows and dialogs may; popups, tool tips, frameless or
/// unmanaged windows and windows that refuse focus (the recording panel, the
/// tray's own embedding window) may not.
bool canBecomeKey(Qt::WindowFlags flags);

/// The first window in `windows` (in list order) that is visible and may take
/// keyboard focus, or null.
QWindow* firstKeyCandidate(const QList<QWindow*>& windows);

/// Raises `window` and asks the window manager to give it keyboard focus,
/// taking it from other applications.
void bringToFront(QWindow* window);

}  // namespace vesperly
