/*
 * Picks the panel's readout by phase and formats the elapsed seconds while recording.
 */
#include "ui/TimeReadout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vesperly::TimeReadout {

QString formatted(double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    // Far beyond any recording; keeps the integer conversion defined.
    seconds = std::min(seconds, 1e15);
    const auto whole = static_cast<std::int64_t>(seconds);
    if (seconds >= 60) {
        // 65.9 has whole 65: 65 / 60 is 1 and 65 % 60 is 5, padded to two digits, giving "1:05".
        return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
    }
    // 59.97 leaves 0.97, so tenths is 9 and the text "59.9s"; rounding would show "60.0s".
    const auto tenths = static_cast<int>((seconds - static_cast<double>(whole)) * 10);
    return QStringLiteral("%1.%2s").arg(whole).arg(tenths);
}

QString text(const TranscriptionPhase& phase, double elapsedSeconds) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording: return formatted(elapsedSeconds);
        case TranscriptionPhase::Kind::transcribing: return QStringLiteral("thinking");
        case TranscriptionPhase::Kind::idle:
        case TranscriptionPhase::Kind::error: break;
    }
    return {};
}

}  // namespace vesperly::TimeReadout
