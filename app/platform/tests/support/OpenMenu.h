#pragma once

#include <QMenu>

namespace vesperly::testsupport {

/// A popup menu of this process, open: like the tray's menu it takes the
/// keyboard and the pointer while it is up, so key events go to it.
///
/// Thread-safety: GUI thread only; needs a QApplication.
class OpenMenu {
public:
    OpenMenu();
    ~OpenMenu();

    /// Whether the menu is up and no other client could take the keyboard now.
    bool holdsTheKeyboard();
    void close();

private:
    QMenu menu_;
};

}  // namespace vesperly::testsupport
