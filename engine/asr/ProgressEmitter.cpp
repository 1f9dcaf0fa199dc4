/*
 * Runs one progress session at a time over a shared ProgressStream. The stream and the active flag
 * change together under one mutex, so a fraction cannot be published after the closing 1.0.
 */
#include "asr/ProgressEmitter.h"

#include <algorithm>
#include <cmath>

namespace tessarine {

std::shared_ptr<ProgressStream> ProgressEmitter::startSession() {
    std::lock_guard lock(mutex_);
    // A repeated call joins the running session and publishes no second 0.0.
    if (stream_) return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->yield(0.0);
    return stream_;
}

void ProgressEmitter::publish(double fraction) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    // NaN would survive std::clamp; a fraction must stay a fraction.
    stream_->yield(std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        stream_->yield(1.0);
        stream_->finish();
    }
    // Only the emitter's reference is dropped; a consumer holding the stream can still read what
    // is buffered.
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->fail(std::move(error));
    stream_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace tessarine
