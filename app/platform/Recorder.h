#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/RecorderInterface.h"

namespace vesperly {

class PulseSession;

/// Captures the audio server's default source while dictation runs and turns it
/// into one 16 kHz mono float recording.
///
/// The recorder works over a long-lived connection to the server (PulseAudio, or
/// PipeWire's Pulse server), shared with whoever else watches it. start() only
/// asks the connection's thread to open a record stream on the default source
/// in the source's own rate and channel count with ~20 ms fragments, and
/// returns; every fragment is converted on that thread: channels averaged to
/// mono, then resampled to 16 kHz by a streaming converter whose state runs on
/// across fragments. The converted samples are appended to the recording in
/// blocks of one fragment (320 samples), and each block's level (audioLevel())
/// goes to the level handler on the GUI thread. stop() ends the stream, adds the
/// converter's tail and returns the recording.
///
/// A capture that cannot get going within kServerTimeout of start() (no server,
/// no default source, a refused stream, no answer) ends by itself and reaches
/// the failure handler as RecorderError: engineStart with the server's own text
/// ("Timeout", "Connection refused", ...) and the reason in plain words ("the
/// audio server did not answer within 2 s"), or converterSetup. A server that
/// goes away during a recording ends the capture; stop() still returns what was
/// captured until then.
///
/// Thread-safety: construction, start(), stop() and the setters on the GUI
/// thread only (the thread the recorder was created on); the handlers run there
/// too. None of them waits on the server: they take the connection's loop lock,
/// which its thread holds only while it handles an event. The audio thread
/// appends under the recorder's buffer lock, and stop() closes the stream under
/// the loop lock, so nothing is appended to a recording after stop().
class Recorder final : public RecorderInterface {
public:
    /// The longest a capture may take to get going.
    static constexpr std::chrono::milliseconds kServerTimeout{2000};
    /// Fragment length asked of the server.
    static constexpr std::chrono::milliseconds kFragment{20};
    static constexpr double kTargetRate = 16000;

    /// Records over a connection of its own.
    Recorder();
    /// Records over `session`, which is shared with its other users.
    explicit Recorder(std::shared_ptr<PulseSession> session);
    ~Recorder() override;

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start() override;
    tessarine::SampleBuffer stop() override;
    void setOnLevel(LevelHandler handler) override;
    void setOnSamples(SamplesHandler handler) override;
    void setOnFailure(FailureHandler handler) override;

    /// Between start() and stop() (or a reported failure).
    bool isRunning() const noexcept { return capture_ != nullptr; }
    /// The record stream is open and delivering audio.
    bool isCapturing() const noexcept;

private:
    struct Capture;

    /// Audio thread: stores one converted block and reports its level.
    void append(std::span<const float> samples);
    /// GUI thread: the capture `id` could not get going.
    void captureFailed(std::uint64_t id, const std::exception_ptr& failure);

    std::shared_ptr<PulseSession> session_;
    std::unique_ptr<Capture> capture_;
    std::uint64_t nextCaptureId_ = 0;
    std::mutex bufferLock_;
    tessarine::SampleBuffer buffer_;
    /// Guarded by bufferLock_: it sees exactly the blocks appended to buffer_.
    SamplesHandler onSamples_;
    LevelHandler onLevel_;
    FailureHandler onFailure_;
    std::atomic<bool> hasLevelHandler_{false};
    /// Receives the queued level and failure reports; with it gone, pending
    /// reports are dropped.
    QObject receiver_;
};

}  // namespace vesperly
