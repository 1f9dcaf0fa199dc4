#pragma once

#include <ostream>

#include "DesktopTestMain.h"

namespace vesperly::testsupport {

/// The device tests' microphones; the first is the default source.
inline const VirtualMicrophone kMicrophone16k{"vmic", 16000, 1};
inline const VirtualMicrophone kMicrophone48kStereo{"vmic48", 48000, 2};
inline const VirtualMicrophone kMicrophone44k{"vmic44", 44100, 1};

inline void PrintTo(const VirtualMicrophone& microphone, std::ostream* out) {
    *out << microphone.name << " (" << microphone.rate << " Hz, " << microphone.channels << " channels)";
}

}  // namespace vesperly::testsupport
