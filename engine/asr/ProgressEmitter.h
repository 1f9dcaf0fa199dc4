#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "asr/ProgressStream.h"

namespace tessarine {

/// Publishes the progress of long transcriptions as sessions: a session opens a
/// stream with 0.0, carries the fractions the work reports, and ends with 1.0
/// and a normal end, or with an error.
///
/// Thread safety: every member locks (one operation at a time); use from any thread.
class ProgressEmitter {
public:
    /// The current stream; when there is none, opens a session (active, 0.0
    /// published) and returns its stream.
    std::shared_ptr<ProgressStream> startSession();

    /// Publishes `fraction` clamped to 0...1, only while a session is active.
    void publish(double fraction);

    /// Ends an active session: publishes 1.0 and ends the stream normally.
    /// Does nothing without an active session.
    void finishSession();

    /// Ends the stream (if any) with `error` and closes the session, active or not.
    void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

}  // namespace tessarine
