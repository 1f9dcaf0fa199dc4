#pragma once

#include "TestDesktop.h"

namespace vesperly::testsupport {

/// What the test executable needs of its desktop; each executable that uses
/// DesktopTestMain.cpp defines it once.
TestDesktop::Options suiteDesktopOptions();

/// A desktop whose one microphone runs at 48 kHz, a common hardware rate, so
/// what is recorded from it really goes through the conversion to 16 kHz.
inline TestDesktop::Options desktopWith48kMicrophone() {
    TestDesktop::Options options;
    options.microphones = {VirtualMicrophone{"vmic", 48000, 1}};
    return options;
}

/// The desktop the tests of this process run in.
TestDesktop& testDesktop();

}  // namespace vesperly::testsupport
