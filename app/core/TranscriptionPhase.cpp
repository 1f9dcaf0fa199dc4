/*
 * Turns a phase into the text used in log lines, passing only the error message through
 * quotedForLog.
 */
#include "core/TranscriptionPhase.h"

#include "core/TextualForm.h"

namespace vesperly {

QString TranscriptionPhase::toString() const {
    switch (kind_) {
        case Kind::idle: return QStringLiteral("idle");
        case Kind::recording: return QStringLiteral("recording");
        case Kind::transcribing: return QStringLiteral("transcribing");
        case Kind::error: return QStringLiteral("error(") + quotedForLog(message_) + u')';
    }
    // Reached only if kind_ holds a value outside the enum, since every case above returns.
    return {};
}

}  // namespace vesperly
