/*
 * Queues values under a mutex and wakes the consumer through a condition variable whenever a value
 * arrives or the stream ends.
 */
#include "asr/ProgressStream.h"

namespace tessarine {

std::optional<double> ProgressStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [this] { return !values_.empty() || finished_; });
    // Testing the buffer before the end state delivers the remaining values ahead of the end or
    // the error.
    if (!values_.empty()) {
        const double value = values_.front();
        values_.pop_front();
        return value;
    }
    // The error is kept, so further calls throw it again.
    if (finished_ && error_) std::rethrow_exception(error_);
    return std::nullopt;
}

bool ProgressStream::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void ProgressStream::yield(double value) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        values_.push_back(value);
    }
    // Notifying after the unlock spares the woken consumer a wait for the mutex.
    changed_.notify_all();
}

void ProgressStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void ProgressStream::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

}  // namespace tessarine
