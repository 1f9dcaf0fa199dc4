#pragma once

#include <exception>
#include <functional>
#include <span>

#include "asr/Vocabulary.h"

namespace vesperly {

/// The microphone recorder the dictation controller drives.
///
/// Thread-safety: every member is called on the GUI thread only, and none waits
/// on the audio server. The level and failure handlers are invoked on the GUI
/// thread too; the samples handler on the capture thread.
class RecorderInterface {
public:
    /// Receives a loudness level in 0...1 once per captured block while recording.
    using LevelHandler = std::function<void(float level)>;
    /// Receives the recording's samples (16 kHz, mono, 32-bit float) as they are
    /// added to it, block after block in order, on the capture thread: it must
    /// return quickly and must not call the recorder.
    using SamplesHandler = std::function<void(std::span<const float> samples)>;
    /// Receives why a capture that start() began could not get going.
    using FailureHandler = std::function<void(const std::exception_ptr& failure)>;

    virtual ~RecorderInterface() = default;

    /// Begins capturing the default audio input into a fresh recording and
    /// returns at once; the recorder counts as running from here. Does nothing
    /// while already running. When it is clear at once that capture cannot
    /// start, it throws RecorderError (or another tessarine::Error whose text
    /// comes from the platform) and stays stopped. A failure found out later
    /// (no answer from the server, no source, a refused stream) ends the
    /// recording and reaches the failure handler, once, unless stop() came
    /// first. Either way a later call can try again.
    virtual void start() = 0;

    /// Ends capturing and returns every sample captured since the last start()
    /// (16 kHz, mono, 32-bit float). Returns an empty buffer when not running.
    /// Never throws.
    virtual tessarine::SampleBuffer stop() = 0;

    /// Replaces the level handler (an empty function clears it).
    virtual void setOnLevel(LevelHandler handler) = 0;

    /// Replaces the samples handler (an empty function clears it). Once this
    /// returns, the previous handler is neither running nor called again. The
    /// samples it received are the beginning of what stop() returns (stop()
    /// may add the last ones without handing them over).
    virtual void setOnSamples(SamplesHandler handler) = 0;

    /// Replaces the failure handler (an empty function clears it).
    virtual void setOnFailure(FailureHandler handler) = 0;
};

}  // namespace vesperly
