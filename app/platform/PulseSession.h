#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesperly {

/// One long-lived connection to the desktop's audio server (PulseAudio, or
/// PipeWire's Pulse server), driven by a libpulse thread of its own.
///
/// The session connects in the background, subscribes to the server's source and
/// server events and keeps what it knows about the default capture source, so
/// that readers (snapshot()) never wait on the server, and a source that comes or
/// goes is known at once. When a connection fails or the server goes away, the
/// session connects again after kFirstRetry, then after twice as long each time
/// up to kLongestRetry, or at once when asked (check(), ensureConnected()). A
/// server that accepts the connection but answers nothing within kAnswerTimeout
/// is reported as not answering (error PA_ERR_TIMEOUT) until it answers again.
/// The server is never started on demand.
///
/// Thread-safety: snapshot() and check() may be called from any thread without
/// the lock. Everything that touches libpulse objects (context(), timers,
/// listeners, streams) runs with the loop locked: on the session's thread inside
/// libpulse callbacks (where the Lock must not be taken), or elsewhere under a
/// Lock. Listeners and check completions run on the session's thread, loop
/// locked, and must return promptly.
class PulseSession {
public:
    using Clock = std::chrono::steady_clock;

    /// The longest the server may take to answer before it counts as not answering.
    static constexpr std::chrono::milliseconds kAnswerTimeout{2000};
    static constexpr std::chrono::milliseconds kFirstRetry{1000};
    static constexpr std::chrono::milliseconds kLongestRetry{10000};

    /// What the recorder and the permissions need to know of a capture source.
    struct SourceInfo {
        std::string name;
        /// The server's human-readable name for it, e.g. "Built-in Audio Analog Stereo".
        std::string description;
        pa_sample_spec sampleFormat{};
        pa_channel_map channelMap{};
        /// True for the monitor of an output (what the speakers play), not a microphone.
        bool isMonitor = false;
    };

    /// What is known about the server and its default source.
    struct Snapshot {
        enum class Connection { connecting, ready, failed };
        Connection connection = Connection::connecting;
        /// Why the server is unusable: the libpulse error of a failed connection,
        /// PA_ERR_TIMEOUT while it has not answered for kAnswerTimeout; PA_OK otherwise.
        int error = PA_OK;
        /// The server has said what its default source is since it last connected.
        bool sourceKnown = false;
        /// The default source; nullopt when the server has none (or it is not known).
        std::optional<SourceInfo> defaultSource;
        /// Counts connection attempts; a new one starts with each (re)connection.
        std::uint64_t attempt = 0;
    };

    /// Starts the session's thread and the first connection attempt; returns at
    /// once. Throws tessarine::SystemError (domain "libpulse") only when the
    /// library itself cannot be set up.
    explicit PulseSession(std::string applicationName);
    /// Disconnects and ends the session's thread. Streams must be gone by then.
    ~PulseSession();

    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    /// Holds the loop lock for its lifetime (callbacks do not run meanwhile).
    /// Never taken on the session's own thread.
    class Lock {
    public:
        explicit Lock(PulseSession& session) : loop_(session.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    /// A copy of what is known now; never waits on the server.
    Snapshot snapshot() const;

    /// Asks the server again what its default source is, connecting first when
    /// not connected; returns at once. `done` (which may be empty) runs on the
    /// session's thread once the answer is in, the connection attempt failed, or
    /// kAnswerTimeout passed, whichever comes first (never after destruction);
    /// the snapshot then says what was found. Not from the session's thread.
    void check(std::function<void()> done);

    // --- with the loop locked ------------------------------------------------

    /// The current connection's context; null between connections.
    pa_context* context() const noexcept { return context_; }
    bool isReady() const noexcept;

    /// Starts a connection attempt now unless one is under way or connected.
    void ensureConnected();

    /// Records that the server let a request go unanswered for kAnswerTimeout
    /// (error PA_ERR_TIMEOUT, listeners told) and asks it again; its next answer
    /// clears the error.
    void markNotAnswering();

    using Listener = std::function<void()>;
    /// Runs `listener` whenever the snapshot changes. Returns its id.
    int addListener(Listener listener);
    void removeListener(int id);

    /// A pending timer; owned by the session.
    struct Timer;
    using TimerCallback = std::function<void()>;
    /// Runs `callback` once after `delay` on the session's thread. The handle
    /// is valid until the callback starts or cancelTimer() (which accepts null).
    Timer* startTimer(Clock::duration delay, TimerCallback callback);
    void cancelTimer(Timer* timer);

private:
    struct Check;

    void connect();
    void onContextState();
    /// Drops the context, records `code` (a libpulse error) and retries later.
    void connectionFailed(int code);
    void onSubscriptionEvent(pa_subscription_event_type_t type);
    void queryDefaultSource();
    void onServerInfo(const pa_server_info* info);
    void onSourceInfo(const pa_source_info* info, int eol);
    void sourceQueryFinished();
    void scheduleReconnect();
    void finishChecks();
    void finish(Check* check);
    void update(const std::function<void(Snapshot&)>& change);
    void notify();
    void dropContext();

    std::string applicationName_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;

    // Session thread (or loop locked) only.
    pa_context* context_ = nullptr;
    Timer* reconnectTimer_ = nullptr;
    Timer* connectTimer_ = nullptr;
    std::chrono::milliseconds nextRetry_ = kFirstRetry;
    bool querying_ = false;
    bool queryAgain_ = false;
    std::string pendingDefaultName_;
    std::optional<SourceInfo> pendingSource_;
    std::map<int, Listener> listeners_;
    int nextListenerId_ = 0;
    std::vector<Timer*> timers_;
    std::vector<Check*> checks_;

    mutable std::mutex snapshotMutex_;
    Snapshot snapshot_;
};

/// Throws the SystemError of libpulse error `code` (domain "libpulse", pa_strerror text).
[[noreturn]] void throwPulseError(int code);

/// A libpulse error in plain words for the user, e.g. "the audio server did not
/// answer within 2 s" for PA_ERR_TIMEOUT or "no audio server is running" for a
/// refused connection.
std::string plainAudioServerReason(int code);

}  // namespace vesperly
