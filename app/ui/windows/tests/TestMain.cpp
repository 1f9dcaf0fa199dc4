// Runs the window tests inside a QGuiApplication on the offscreen platform (no
// display needed, none touched) and inside a private HOME/XDG tree, so no test
// reads or writes the user's settings, log or autostart entries.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <QGuiApplication>

#include "PrivateHome.h"

int main(int argc, char** argv) {
    const vesperly::testing::PrivateHome home("vesperly-windows-tests");
    if (!home.ok()) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
