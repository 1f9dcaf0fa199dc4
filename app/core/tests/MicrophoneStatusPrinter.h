#pragma once

#include <ostream>

#include "core/MicrophoneStatus.h"

namespace vesperly {

/// How test failures print a microphone status: its kind and input name.
inline void PrintTo(const MicrophoneStatus& status, std::ostream* out) {
    static const char* const kKinds[] = {"unknown", "available", "noMicrophone", "noServer", "notAnswering", "denied"};
    *out << kKinds[static_cast<int>(status.kind())];
    if (!status.inputName().isEmpty()) *out << "(\"" << status.inputName().toStdString() << "\")";
}

}  // namespace vesperly
