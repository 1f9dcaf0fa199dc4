/*
 * Times the gaps between ticks of a timer on the measured thread and keeps the two largest
 * figures, one with and one without the wait for a CPU. start() sets the baselines that each
 * tick() compares with and then renews.
 */
#include "StallMeter.h"

#include <algorithm>
#include <fstream>

namespace vesperly::testsupport {

namespace {

constexpr std::chrono::milliseconds kInterval{2};

/// Nanoseconds this thread has spent runnable but waiting for a CPU; 0 where
/// the kernel does not say.
std::uint64_t runQueueDelay() {
    std::ifstream stat("/proc/thread-self/schedstat");
    std::uint64_t running = 0, waiting = 0;
    if (!(stat >> running >> waiting)) return 0;
    return waiting;
}

}  // namespace

StallMeter::StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kInterval);
    connect(&timer_, &QTimer::timeout, this, &StallMeter::tick);
}

void StallMeter::start() {
    last_ = std::chrono::steady_clock::now();
    lastRunDelay_ = runQueueDelay();
    timer_.start();
}

void StallMeter::stop() {
    timer_.stop();
    // Counts the gap since the last tick too, so a stall still under way at the end is not lost.
    tick();
}

void StallMeter::tick() {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t runDelay = runQueueDelay();
    // For example, 12 ms since the last tick is a gap of 10 ms; with 4 ms of that queued, 6 ms
    // count as blocked.
    const Duration gap = Duration(now - last_) - Duration(kInterval);
    // The min() keeps the unsigned difference at 0 when the counter reads lower than before.
    const Duration queued = std::chrono::nanoseconds(runDelay - std::min(runDelay, lastRunDelay_));
    longestStall_ = std::max(longestStall_, gap);
    longestBlocked_ = std::max(longestBlocked_, gap - queued);
    last_ = now;
    lastRunDelay_ = runDelay;
    ++ticks_;
}

}  // namespace vesperly::testsupport
