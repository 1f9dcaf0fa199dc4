#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarine {

/// A fixed number of threads running submitted jobs in submission order, as many
/// at a time as there are threads.
///
/// Destruction waits for every submitted job to finish (jobs are never dropped),
/// so whatever the jobs reference must outlive the pool: declare the pool after
/// the data its jobs use.
///
/// Thread safety: submit() may be called from any thread, also from a job.
/// Jobs must not throw; an escaping exception would end the process, so wrap the
/// work and hand errors back through the job's own channel.
class ThreadPool {
public:
    /// Starts `threadCount` threads (at least one).
    explicit ThreadPool(std::size_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t threadCount() const noexcept { return threads_.size(); }

    void submit(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tessarine
