/*
 * Turns the model's state, the microphone's state and two permission flags into the onboarding
 * step and the texts shown for it. The functions keep no state, so the same input gives the same
 * answer and a caller can ask again after any change. The three progress functions read the same
 * ModelStatus, so a caller should refresh their results together.
 */
#include "OnboardingLogic.h"

#include <algorithm>
#include <cmath>

namespace vesperly {

// The first unmet requirement wins, so the order of the checks is the order of the steps. With a
// ready model, no microphone and accessibility granted, the result is microphone. Nothing
// remembers earlier progress: if the model stops being ready, the answer is download again.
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
        case OnboardingStep::accessibility: return QStringLiteral("Synthetic keyboard input");
        case OnboardingStep::done: return QStringLiteral("All set");
    }
    // Reached only by a value outside the enumerators, such as a bad cast. The switch has no
    // default label, so compilers can warn when a new step lacks a title.
    return {};
}

QString stepSubtitle(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::download: return QStringLiteral("Fetching the speech model. About 600 MB, one-time.");
        case OnboardingStep::microphone: return QStringLiteral("Vesperly listens locally. Audio never leaves your computer.");
        case OnboardingStep::accessibility: return QStringLiteral("Lets Vesperly paste transcripts at your cursor.");
        case OnboardingStep::done:
            return QStringLiteral("Hold the key below Esc, talk, release. Your words appear at your cursor.");
    }
    return {};
}

QString microphoneStepText(const MicrophoneStatus& status) {
    const QString name = status.inputName();
    switch (status.kind()) {
        case MicrophoneStatus::Kind::unknown: return QStringLiteral("Looking for a microphone…");
        case MicrophoneStatus::Kind::available:
            return QStringLiteral("Vesperly will record from \u201C%1\u201D.").arg(name);
        case MicrophoneStatus::Kind::noMicrophone:
            // A name here means there is a default input, but one that records the speakers'
            // output. The user then has to pick another input, while an empty name leads to the
            // advice to plug one in.
            if (!name.isEmpty()) {
                return QStringLiteral("The default input is \u201C%1\u201D, which records what your speakers play. "
                                      "Choose a microphone as the input in the sound settings.")
                    .arg(name);
            }
            return QStringLiteral("No microphone found. Plug one in, or choose one as the input in the sound "
                                  "settings.");
        case MicrophoneStatus::Kind::noServer:
            return QStringLiteral("Audio server not running. Vesperly records through the desktop's sound "
                                  "service (PipeWire or PulseAudio); start it or log in again, then check again.");
        case MicrophoneStatus::Kind::notAnswering:
            return QStringLiteral("Audio server not answering. It may be busy or stuck; check again in a moment, "
                                  "or restart it.");
        case MicrophoneStatus::Kind::denied:
            return QStringLiteral("Microphone permission required. The sound service, or the sandbox Vesperly runs "
                                  "in, does not let it record; allow microphone access in your privacy or sound "
                                  "settings, then check again.");
    }
    return {};
}

QString microphoneCheckResult(const MicrophoneStatus& status, const QTime& at) {
    QString found;
    if (status.kind() == MicrophoneStatus::Kind::available) {
        found = QStringLiteral("found \u201C%1\u201D").arg(status.inputName());
    } else if (status.kind() == MicrophoneStatus::Kind::unknown) {
        found = QStringLiteral("no answer yet");
    } else {
        // The sentence below adds the final period, so the problem text is expected to come
        // without one.
        found = status.problem();
    }
    // Both values go into a single arg() call, which replaces the markers in one pass. With
    // chained calls, a "%2" inside a device name could be taken for a marker.
    return QStringLiteral("Checked at %1: %2.").arg(at.toString(QStringLiteral("HH:mm:ss")), found);
}

double progressValue(const ModelStatus& status) noexcept {
    switch (status.kind()) {
        // The fraction is clamped to the bar's range: 1.7 gives 1.0 and -0.2 gives 0.0.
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
    // Taking 1 and above first keeps the calculation below to fractions under 1, and also covers
    // infinity.
    if (fraction >= 1) return QStringLiteral("100%");
    // Written as a negated comparison so that NaN returns here too; converting NaN to int would be
    // undefined behaviour.
    if (!(fraction > 0)) return {};
    // Truncated, not rounded, so 99.9% never shows as done; the small nudge keeps
    // fractions like 0.29 (28.999... in binary) from dropping a whole percent.
    const int percent = static_cast<int>(std::floor(fraction * 100 + 1e-9));
    // For 0.426 the sum is just over 42.6 and the text is "42%". A load that has barely begun,
    // such as 0.004, shows "0%" rather than nothing.
    return QString::number(percent) + u'%';
}

}  // namespace vesperly
