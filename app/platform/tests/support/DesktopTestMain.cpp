// Runs a test executable inside its own desktop: a private X server and audio
// server (as suiteDesktopOptions() asks), a temporary HOME/XDG tree, and a
// QApplication on that display, so the devices under test are the real ones.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <QApplication>
#include <ctime>
#include <iostream>
#include <memory>

#include "DesktopTestMain.h"

namespace vesperly::testsupport {

namespace {
TestDesktop* currentDesktop = nullptr;
}

TestDesktop& testDesktop() { return *currentDesktop; }

}  // namespace vesperly::testsupport

int main(int argc, char** argv) {
    using vesperly::testsupport::TestDesktop;
    ::testing::InitGoogleMock(&argc, argv);
    std::unique_ptr<TestDesktop> desktop;
    try {
        desktop = std::make_unique<TestDesktop>(vesperly::testsupport::suiteDesktopOptions());
    } catch (const std::exception& error) {
        std::cerr << "The test desktop did not start: " << error.what() << '\n';
        return 1;
    }
    desktop->exportEnvironment();
    // Log lines print local time; a fixed zone makes their bytes predictable.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    vesperly::testsupport::currentDesktop = desktop.get();
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    vesperly::testsupport::currentDesktop = nullptr;
    return result;
}
