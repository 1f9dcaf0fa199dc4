#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessarine {

/// A stream of progress fractions (0...1) from one producer to one consumer,
/// with unbounded buffering: the producer never waits, the consumer reads
/// every value in order and then learns how the stream ended (normally or
/// with an error).
///
/// Consumer:
///     while (auto fraction = stream->next(stop)) show(*fraction);
/// next() returns none at the normal end and throws the producer's error at an
/// error end (after every value sent before it).
///
/// Thread safety: every member locks; producer and consumer may be on
/// different threads. Values are meant for one consumer (two consumers each
/// get some of them).
class ProgressStream {
public:
    /// Blocks until a value is available or the stream has ended. Buffered
    /// values always come first. Returns none at the normal end, or once `stop`
    /// is requested with nothing buffered; rethrows the stream's error at an
    /// error end.
    std::optional<double> next(std::stop_token stop = {});

    /// True once the producer has ended the stream (values may still be buffered).
    bool isFinished() const;

    // Producer side (the progress emitter). Calls after the end are ignored.
    void yield(double value);
    void finish();
    void fail(std::exception_ptr error);

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<double> values_;
    bool finished_ = false;
    std::exception_ptr error_;
};

}  // namespace tessarine
