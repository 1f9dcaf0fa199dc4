#include "OnboardingLogic.h"

#include <algorithm>
#include <cmath>

namespace vesperly {

OnboardingStep nextStep(const ModelStatus& modelStatus, bool micGranted, bool accessibilityGranted) noexcept {
    if (modelStatus.kind() != ModelStatus::Kind::ready) return OnboardingStep::download;
    if (!micGranted) return OnboardingStep::microphone;
    if (!accessibilityGranted) return OnboardingStep::accessibility;
    return OnboardingStep::done;
}

QString stepTitle(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::download: return QStringLiteral("Welcome to Vesperly");
        case OnboardingStep::microphone: return QStringLiteral("Microphone access");
        case OnboardingStep::accessibility: return QStringLiteral("Accessibility access");
        case OnboardingStep::done: return QStringLiteral("All set");
    }
    return {};
}

QString stepSubtitle(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::download: return QStringLiteral("Fetching the speech model. About 600 MB, one-time.");
        case OnboardingStep::microphone: return QStringLiteral("Vesperly listens locally. Audio never leaves your Mac.");
        case OnboardingStep::accessibility: return QStringLiteral("Lets Vesperly paste transcripts at your cursor.");
        case OnboardingStep::done:
            return QStringLiteral("Hold the key below Esc, talk, release. Your words appear at your cursor.");
    }
    return {};
}

double progressValue(const ModelStatus& status) noexcept {
    switch (status.kind()) {
        case ModelStatus::Kind::loading:
            // NaN compares false both ways and ends up as 0.
            return status.fraction() > 0 ? std::min(status.fraction(), 1.0) : 0.0;
        case ModelStatus::Kind::ready: return 1.0;
        case ModelStatus::Kind::notLoaded:
        case ModelStatus::Kind::failed: return 0.0;
    }
    return 0.0;
}

QString progressLabel(const ModelStatus& status) {
    switch (status.kind()) {
        case ModelStatus::Kind::loading: return status.label();
        case ModelStatus::Kind::failed: return QStringLiteral("Download failed");
        case ModelStatus::Kind::notLoaded: return QStringLiteral("Preparing…");
        case ModelStatus::Kind::ready: return QStringLiteral("Model ready");
    }
    return {};
}

QString progressPercentage(const ModelStatus& status) {
    if (status.kind() == ModelStatus::Kind::ready) return QStringLiteral("100%");
    if (status.kind() != ModelStatus::Kind::loading) return {};
    const double fraction = status.fraction();
    if (fraction >= 1) return QStringLiteral("100%");
    if (!(fraction > 0)) return {};
    // Truncated, not rounded, so 99.9% never shows as done; the small nudge keeps
    // fractions like 0.29 (28.999... in binary) from dropping a whole percent.
    const int percent = static_cast<int>(std::floor(fraction * 100 + 1e-9));
    return QString::number(percent) + u'%';
}

}  // namespace vesperly
