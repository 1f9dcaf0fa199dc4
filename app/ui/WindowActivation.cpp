/*
 * Picks a window fit for keyboard focus and brings it forward; the null that a fruitless search
 * returns is accepted by bringToFront().
 */
#include "ui/WindowActivation.h"

#include <QWindow>

namespace vesperly {

bool canBecomeKey(Qt::WindowFlags flags) {
    // Window types share bits: Qt::Tool contains the Qt::Window bit, so only comparing the whole
    // masked value keeps tools and popups out.
    const Qt::WindowType type = static_cast<Qt::WindowType>(int(flags & Qt::WindowType_Mask));
    if (type != Qt::Window && type != Qt::Dialog) return false;
    return !flags.testAnyFlags(Qt::WindowDoesNotAcceptFocus | Qt::FramelessWindowHint |
                               Qt::BypassWindowManagerHint | Qt::WindowTransparentForInput);
}

QWindow* firstKeyCandidate(const QList<QWindow*>& windows) {
    for (QWindow* window : windows) {
        if (window && window->isVisible() && canBecomeKey(window->flags())) return window;
    }
    return nullptr;
}

void bringToFront(QWindow* window) {
    if (!window) return;
    if (window->visibility() == QWindow::Minimized) window->showNormal();
    window->raise();
    window->requestActivate();
}

}  // namespace vesperly
