#pragma once

#include <QString>
#include <QTime>

#include "core/MicrophoneStatus.h"
#include "core/ModelStatus.h"

namespace vesperly {

/// The onboarding window's steps, in the order they are shown and listed by the
/// step indicator.
enum class OnboardingStep { download = 0, microphone = 1, accessibility = 2, done = 3 };

inline constexpr int kOnboardingStepCount = 4;

/// The step the state calls for: the model first, then the microphone, then
/// synthetic input, then the how-to.
OnboardingStep nextStep(const ModelStatus& modelStatus, bool micGranted, bool accessibilityGranted) noexcept;

QString stepTitle(OnboardingStep step);
QString stepSubtitle(OnboardingStep step);

/// Value of the download step's progress bar, 0...1: the loading fraction
/// (clamped), 1 when ready, 0 otherwise.
double progressValue(const ModelStatus& status) noexcept;

/// The text left of the progress bar: the loading label, "Download failed",
/// "Preparing…" or "Model ready".
QString progressLabel(const ModelStatus& status);

/// The microphone step's explanation: which input will be used, or why none can
/// be, and what to do about it.
QString microphoneStepText(const MicrophoneStatus& status);

/// What a re-check of the microphone found, stamped with the time it ended
/// ("Checked at 14:03:27: No microphone found.").
QString microphoneCheckResult(const MicrophoneStatus& status, const QTime& at);

/// The text right of the progress bar: a whole percentage ("42%") while loading
/// with 0 < fraction < 1, "100%" at a fraction of 1 or more and when ready,
/// empty otherwise.
QString progressPercentage(const ModelStatus& status);

}  // namespace vesperly
