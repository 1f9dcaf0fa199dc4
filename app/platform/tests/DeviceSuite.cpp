/*
 * Equips the device tests' desktop with three microphones, listed with the default source first.
 */
#include "DeviceSuite.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() {
    TestDesktop::Options options;
    options.microphones = {kMicrophone16k, kMicrophone48kStereo, kMicrophone44k};
    return options;
}

}  // namespace vesperly::testsupport
