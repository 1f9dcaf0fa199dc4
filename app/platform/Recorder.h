#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "core/RecorderInterface.h"

namespace vesperly {

/// Captures the audio server's default source while dictation runs and turns it
/// into one 16 kHz mono float recording.
///
/// start() connects to the server (PulseAudio, or PipeWire's Pulse server),
/// opens a record stream on the default source in its own rate and channel
/// count with ~20 ms fragments, and converts every fragment on the audio thread:
/// channels averaged to mono, then resampled to 16 kHz by a streaming converter
/// whose state runs on across fragments. The converted samples are appended to
/// the recording in blocks of one fragment (320 samples), and each block's level
/// (audioLevel()) goes to the level handler on the GUI thread. stop() ends the stream, adds the converter's tail and returns the
/// recording.
///
/// Failures of start(): RecorderError engineStart with the server's own text
/// (no server, no default source, refused stream, or no answer within
/// kServerTimeout: "Timeout"), converterSetup when the converter cannot be made;
/// the recorder then stays stopped and a later start() tries afresh. A server
/// that goes away during a recording ends the capture; stop() still returns what
/// was captured until then.
///
/// Thread-safety: construction, start(), stop() and setOnLevel() on the GUI
/// thread only (the thread the recorder was created on); the level handler runs
/// there too. The audio thread appends under the recorder's serial lock, and
/// stop() joins that thread before it returns, so nothing is appended after it.
class Recorder final : public RecorderInterface {
public:
    /// The longest start() waits for the audio server.
    static constexpr std::chrono::milliseconds kServerTimeout{2000};
    /// Fragment length asked of the server.
    static constexpr std::chrono::milliseconds kFragment{20};
    static constexpr double kTargetRate = 16000;

    Recorder();
    ~Recorder() override;

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start() override;
    tessarine::SampleBuffer stop() override;
    void setOnLevel(LevelHandler handler) override;

    bool isRunning() const noexcept { return capture_ != nullptr; }

private:
    struct Capture;

    /// Audio thread: stores one converted block and reports its level.
    void append(std::span<const float> samples);

    std::unique_ptr<Capture> capture_;
    std::mutex bufferLock_;
    tessarine::SampleBuffer buffer_;
    LevelHandler onLevel_;
    std::atomic<bool> hasLevelHandler_{false};
    /// Receives the queued level reports; with it gone, pending reports are dropped.
    QObject levelReceiver_;
};

}  // namespace vesperly
