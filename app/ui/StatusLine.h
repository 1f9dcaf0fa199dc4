#pragma once

#include <QString>

#include "core/ModelStatus.h"
#include "core/TranscriptionPhase.h"

namespace vesperly {

/// The first line of the tray menu: what the dictation controller is doing.
/// The phase wins over the model status: while recording, transcribing or in
/// error the line shows the phase; only when idle does it show the model.
/// Loading shows the fraction as a truncated whole percentage ("Loading model...
/// 42%" for 0.427); the loading label is not shown. A `problem` (the key is
/// taken, the last text did not arrive) replaces the ready line.
QString statusLine(const TranscriptionPhase& phase, const ModelStatus& modelStatus, const QString& problem = {});

}  // namespace vesperly
