#include "ui/StatusLine.h"

#include <cmath>

namespace vesperly {

namespace {

/// Whole percent, truncated; fractions outside 0...1 (or not numbers) are held
/// to the ends so a stray report never prints "-3%" or "250%".
int truncatedPercent(double fraction) {
    if (!(fraction > 0)) return 0;
    if (fraction >= 1) return 100;
    return static_cast<int>(std::floor(fraction * 100));
}

}  // namespace

QString statusLine(const TranscriptionPhase& phase, const ModelStatus& modelStatus, const QString& problem) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording: return QStringLiteral("Recording...");
        case TranscriptionPhase::Kind::transcribing: return QStringLiteral("Transcribing...");
        case TranscriptionPhase::Kind::error: return QStringLiteral("Error: ") + phase.message();
        case TranscriptionPhase::Kind::idle: break;
    }
    switch (modelStatus.kind()) {
        case ModelStatus::Kind::loading:
            return QStringLiteral("Loading model... %1%").arg(truncatedPercent(modelStatus.fraction()));
        case ModelStatus::Kind::failed: return QStringLiteral("Model error: ") + modelStatus.message();
        case ModelStatus::Kind::notLoaded: return QStringLiteral("Corvel not loaded");
        case ModelStatus::Kind::ready:
            return problem.isEmpty() ? QStringLiteral("Ready. Hold shortcut to dictate.") : problem;
    }
    return {};
}

}  // namespace vesperly
