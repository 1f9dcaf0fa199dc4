/*
 * Pops up a two-entry menu at (40, 40) and runs the Qt event loop to wait until it is exposed or,
 * in close() and the destructor, gone.
 */
#include "OpenMenu.h"

#include <QAction>
#include <QWindow>

#include "PasteReceiver.h"

namespace vesperly::testsupport {

OpenMenu::OpenMenu() {
    menu_.addAction(QStringLiteral("Settings..."));
    menu_.addAction(QStringLiteral("Quit"));
    menu_.popup(QPoint(40, 40));
}

OpenMenu::~OpenMenu() { close(); }

bool OpenMenu::holdsTheKeyboard() {
    return spinUntil([&] { return menu_.isVisible() && menu_.windowHandle() && menu_.windowHandle()->isExposed(); });
}

void OpenMenu::close() {
    menu_.close();
    spinUntil([&] { return !menu_.isVisible(); });
}

}  // namespace vesperly::testsupport
