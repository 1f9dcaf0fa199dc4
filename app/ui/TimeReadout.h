#pragma once

#include <QString>

#include "core/TranscriptionPhase.h"

namespace vesperly::TimeReadout {

/// An elapsed time as the panel shows it: "7.3s" below a minute (tenths
/// truncated, never rounded), "1:05" from a minute on (minutes keep counting,
/// no hours field). Negative values and values that are not numbers show as
/// "0.0s".
QString formatted(double seconds);

/// The readout's text: the elapsed time while recording, "thinking" while
/// transcribing, nothing otherwise.
QString text(const TranscriptionPhase& phase, double elapsedSeconds);

}  // namespace vesperly::TimeReadout
