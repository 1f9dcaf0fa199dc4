// Runs the tests inside a QCoreApplication, so timers, queued jobs and worker
// threads behave as in the application, and inside a private HOME/XDG tree, so
// no test touches the user's settings or log.
#include <gmock/gmock.h>

#include <QCoreApplication>

#include "PrivateHome.h"

int main(int argc, char** argv) {
    const vesperly::testing::PrivateHome home("vesperly-core-tests");
    if (!home.ok()) return 2;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
