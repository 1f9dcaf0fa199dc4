#pragma once

#include <QString>

#include "core/ModelStatus.h"
#include "core/TranscriptionPhase.h"

namespace vesperly {

/// The first line of the tray menu: what the dictation controller is doing.
/// The phase wins over the model status: while recording, transcribing or in
/// error the line shows the phase; only when idle does it show the model.
/// Loading shows the fraction as a truncated whole percentage ("Loading model...
/// 42%" for 0.427); the loading label is not shown. Ready names the push-to-talk
/// key ("Ready. Hold ` to dictate.", or "shortcut" when `keyName` is empty). A
/// `problem` (no usable microphone: "No microphone found") replaces the ready line.
QString statusLine(const TranscriptionPhase& phase, const ModelStatus& modelStatus, const QString& problem = {},
                   const QString& keyName = {});

/// What the tray icon shows.
enum class TrayIconState {
    idle,          ///< waiting for the key, or the model is on its way
    recording,     ///< the microphone is being captured
    transcribing,  ///< a recording is being recognised
    error,         ///< dictation cannot work: a failed start, a failed model, no usable microphone
};

/// The icon for the same inputs as statusLine(): a problem that replaces the
/// ready line shows as an error.
TrayIconState trayIconState(const TranscriptionPhase& phase, const ModelStatus& modelStatus,
                            const QString& problem = {});

}  // namespace vesperly
