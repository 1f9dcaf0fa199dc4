/*
 * Chooses the problem text from the kind alone; the input name plays no part.
 */
#include "core/MicrophoneStatus.h"

namespace vesperly {

QString MicrophoneStatus::problem() const {
    switch (kind_) {
        case Kind::noMicrophone: return QStringLiteral("No microphone found");
        case Kind::noServer: return QStringLiteral("Audio server not running");
        case Kind::notAnswering: return QStringLiteral("Audio server not answering");
        case Kind::denied: return QStringLiteral("Microphone permission required");
        // With no default label, compilers can warn about a kind added without a text.
        case Kind::unknown:
        case Kind::available: break;
    }
    return {};
}

}  // namespace vesperly
