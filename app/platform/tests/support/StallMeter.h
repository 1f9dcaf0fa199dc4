#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>

namespace vesperly::testsupport {

/// Measures how long the calling thread's event loop goes without turning: a
/// 2 ms timer ticks on it, and the longest gap between two ticks (less the
/// interval) is its longest stall. The same gap less the time the thread spent
/// waiting for a CPU (the kernel's run-queue delay, /proc/thread-self/schedstat)
/// is what the thread itself was blocked or busy for: on a machine shared with
/// other work that is the figure that tells whether the thread waited on
/// something, rather than merely had to queue for a core.
///
/// Thread-safety: create, use and destroy on the thread that is measured.
class StallMeter : public QObject {
public:
    using Duration = std::chrono::duration<double, std::milli>;

    StallMeter();

    void start();
    void stop();

    /// Longest gap between ticks beyond the interval, wall-clock.
    Duration longestStall() const noexcept { return longestStall_; }
    /// The same, without the time spent waiting for a CPU.
    Duration longestBlocked() const noexcept { return longestBlocked_; }
    int ticks() const noexcept { return ticks_; }

private:
    void tick();

    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t lastRunDelay_ = 0;
    Duration longestStall_{0};
    Duration longestBlocked_{0};
    int ticks_ = 0;
};

}  // namespace vesperly::testsupport
