/*
 * Runs queued jobs on a fixed set of threads that share one mutex, one condition variable and one
 * queue. Shutdown sets a flag, and each worker leaves only once it finds the queue empty.
 */
#include "shared/ThreadPool.h"

#include <algorithm>

namespace tessarine {

ThreadPool::ThreadPool(std::size_t threadCount) {
    // With no threads, submitted jobs would never run.
    const std::size_t n = std::max<std::size_t>(threadCount, 1);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        // Set under the lock so that a worker between testing the condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Finish the queue before stopping: callers rely on every job running.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so other workers can take jobs meanwhile and the job itself may call
        // submit.
        job();
    }
}

}  // namespace tessarine
