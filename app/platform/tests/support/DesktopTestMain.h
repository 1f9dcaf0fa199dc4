#pragma once

#include "TestDesktop.h"

namespace vesperly::testsupport {

/// What the test executable needs of its desktop; each executable that uses
/// DesktopTestMain.cpp defines it once.
TestDesktop::Options suiteDesktopOptions();

/// The desktop the tests of this process run in.
TestDesktop& testDesktop();

}  // namespace vesperly::testsupport
