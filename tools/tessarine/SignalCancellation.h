#pragma once

#include <signal.h>

#include <stop_token>
#include <thread>

namespace tessarine::cli {

/// Turns SIGINT and SIGTERM into a stop request, so long work can end cleanly
/// (temporary files removed, partial downloads kept staged) instead of being
/// killed. Construct it before starting other threads: the signals are blocked
/// in the constructing thread and every thread started after it, and one
/// watcher thread waits for them.
///
/// Thread safety: token() may be read from any thread.
class SignalCancellation {
public:
    SignalCancellation();
    ~SignalCancellation();
    SignalCancellation(const SignalCancellation&) = delete;
    SignalCancellation& operator=(const SignalCancellation&) = delete;

    std::stop_token token() const noexcept { return cancel_.get_token(); }

    /// Blocks until a signal arrives.
    void wait() const;

private:
    sigset_t signals_;
    std::stop_source cancel_;
    std::jthread watcher_;
};

}  // namespace tessarine::cli
