#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vesperly {

/// One connection to the desktop's audio server (PulseAudio, or PipeWire's Pulse
/// server), driven by a libpulse thread of its own.
///
/// Every wait on the server has a deadline, so a server that is gone, hung or
/// slow can hold a caller up to that deadline and no longer. The server is never
/// started on demand.
///
/// Thread-safety: the owner calls members from one thread. libpulse callbacks
/// run on the session's thread with the loop locked; the owner touches libpulse
/// objects only while holding a Lock.
class PulseSession {
public:
    using Clock = std::chrono::steady_clock;

    /// What the recorder needs to know of a capture source.
    struct SourceInfo {
        std::string name;
        pa_sample_spec sampleFormat{};
        pa_channel_map channelMap{};
        /// True for the monitor of an output (what the speakers play), not a microphone.
        bool isMonitor = false;
    };

    /// Connects to the default server (as PULSE_SERVER and the client
    /// configuration say). Throws tessarine::SystemError (domain "libpulse") with
    /// the library's text, e.g. "Connection refused" or "Timeout" when the
    /// server has not answered by `deadline`.
    PulseSession(const char* applicationName, Clock::time_point deadline);
    /// Disconnects and ends the session's thread. Streams must be gone by then.
    ~PulseSession();

    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    /// Holds the loop lock for its lifetime (callbacks do not run meanwhile).
    class Lock {
    public:
        explicit Lock(PulseSession& session) : loop_(session.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_threaded_mainloop* loop() const noexcept { return loop_; }
    pa_context* context() const noexcept { return context_; }

    /// With the Lock held: sleeps until `done()` is true, the connection fails or
    /// `deadline` passes, and returns `done()`. Callbacks that change what
    /// `done()` reads must call wake().
    bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);

    /// Wakes waitUntil(); called from libpulse callbacks.
    void wake() noexcept;

    /// False once the connection has failed or ended.
    bool isConnected() const noexcept;

    /// The library's text for the context's last error ("Timeout" when none).
    std::string errorText() const;

    /// The server's default capture source, or nullopt when it has none. Throws
    /// tessarine::SystemError when the server does not answer by `deadline`.
    std::optional<SourceInfo> defaultSource(Clock::time_point deadline);

private:
    void close() noexcept;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

/// Throws the SystemError of libpulse error `code` (domain "libpulse", pa_strerror text).
[[noreturn]] void throwPulseError(int code);

}  // namespace vesperly
