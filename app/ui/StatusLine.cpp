/*
 * Turns the phase, the model status and a problem text into the tray's status line and its icon
 * state. Both functions decide in two stages: a phase other than idle returns at once, while idle
 * leaves the first switch and lets the model status decide. They keep no state, and their checks
 * must stay in the same order for line and icon to agree on the same inputs.
 */
#include "ui/StatusLine.h"

#include <cmath>

namespace vesperly {

namespace {

/// Whole percent, truncated; fractions outside 0...1 (or not numbers) are held
/// to the ends so a stray report never prints "-3%" or "250%".
int truncatedPercent(double fraction) {
    // Written as a negation so that NaN, which fails any ordered comparison, ends here and not in
    // the integer cast.
    if (!(fraction > 0)) return 0;
    if (fraction >= 1) return 100;
    // 0.999 gives 99, so loading does not read 100% early.
    return static_cast<int>(std::floor(fraction * 100));
}

}  // namespace

QString statusLine(const TranscriptionPhase& phase, const ModelStatus& modelStatus, const QString& problem,
                   const QString& keyName) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording: return QStringLiteral("Recording...");
        case TranscriptionPhase::Kind::transcribing: return QStringLiteral("Transcribing...");
        case TranscriptionPhase::Kind::error: return QStringLiteral("Error: ") + phase.message();
        case TranscriptionPhase::Kind::idle: break;
    }
    switch (modelStatus.kind()) {
        case ModelStatus::Kind::loading:
            // The second percent sign has no digit after it, so arg() leaves it as text.
            return QStringLiteral("Loading model... %1%").arg(truncatedPercent(modelStatus.fraction()));
        case ModelStatus::Kind::failed: return QStringLiteral("Model error: ") + modelStatus.message();
        case ModelStatus::Kind::notLoaded: return QStringLiteral("Corvel not loaded");
        case ModelStatus::Kind::ready:
            // "Ready" would promise what a missing microphone cannot keep.
            if (!problem.isEmpty()) return problem;
            return QStringLiteral("Ready. Hold ") + (keyName.isEmpty() ? QStringLiteral("shortcut") : keyName) +
                   QStringLiteral(" to dictate.");
    }
    return {};
}

TrayIconState trayIconState(const TranscriptionPhase& phase, const ModelStatus& modelStatus,
                            const QString& problem) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording: return TrayIconState::recording;
        case TranscriptionPhase::Kind::transcribing: return TrayIconState::transcribing;
        case TranscriptionPhase::Kind::error: return TrayIconState::error;
        case TranscriptionPhase::Kind::idle: break;
    }
    if (modelStatus.kind() == ModelStatus::Kind::failed) return TrayIconState::error;
    // A problem counts once the model is ready, as in statusLine(); during loading the icon stays
    // idle.
    if (modelStatus.kind() == ModelStatus::Kind::ready && !problem.isEmpty()) return TrayIconState::error;
    return TrayIconState::idle;
}

}  // namespace vesperly
