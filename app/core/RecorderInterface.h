#pragma once

#include <functional>

#include "asr/Vocabulary.h"

namespace vesperly {

/// The microphone recorder the dictation controller drives.
///
/// Thread-safety: every member is called on the GUI thread only. The level
/// handler is invoked on the GUI thread too.
class RecorderInterface {
public:
    /// Receives a loudness level in 0...1 once per captured block while recording.
    using LevelHandler = std::function<void(float level)>;

    virtual ~RecorderInterface() = default;

    /// Starts capturing the default audio input into a fresh recording and
    /// returns once capture runs. Does nothing while already running. When
    /// capture cannot start it throws RecorderError (or another tessarine::Error
    /// whose text comes from the platform) and stays stopped, so a later call can
    /// try again.
    virtual void start() = 0;

    /// Ends capturing and returns every sample captured since the last
    /// successful start() (16 kHz, mono, 32-bit float). Returns an empty buffer
    /// when not running. Never throws.
    virtual tessarine::SampleBuffer stop() = 0;

    /// Replaces the level handler (an empty function clears it).
    virtual void setOnLevel(LevelHandler handler) = 0;
};

}  // namespace vesperly
