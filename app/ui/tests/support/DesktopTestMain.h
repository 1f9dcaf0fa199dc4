#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "DesktopSession.h"

namespace vesperly::testing {

/// The main() of a desktop test program: starts a DesktopSession with
/// `options`, points `current` at it, runs every test inside an `Application`
/// (QCoreApplication or QApplication) and stops the session. With
/// `windowsInThisProcess` the test process itself connects to the session's
/// display. Listing the tests starts no session.
template <typename Application>
int runTestsOnDesktop(int argc, char** argv, DesktopSession::Options options, DesktopSession*& current,
                      bool windowsInThisProcess) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--gtest_list_tests") {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    DesktopSession desktop(options);
    if (!desktop.ok()) {
        std::fprintf(stderr, "desktop session: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    if (windowsInThisProcess) desktop.exportToThisProcess();
    current = &desktop;
    int result = 0;
    {
        Application app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    current = nullptr;
    return result;
}

}  // namespace vesperly::testing
