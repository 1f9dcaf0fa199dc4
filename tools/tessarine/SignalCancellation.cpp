/*
 * Blocks SIGINT and SIGTERM in the constructing thread, then lets one watcher thread collect the
 * first of them and turn it into a stop request on cancel_, which token() and wait() observe.
 */
#include "SignalCancellation.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace tessarine::cli {

SignalCancellation::SignalCancellation() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::jthread([this](std::stop_token done) {
        const timespec interval{0, 200'000'000};
        while (!done.stop_requested()) {
            // The stop token cannot interrupt sigtimedwait, so the 200 ms timeout bounds how long
            // the destructor's join waits.
            if (sigtimedwait(&signals_, nullptr, &interval) > 0) {
                cancel_.request_stop();
                return;
            }
        }
    });
}

SignalCancellation::~SignalCancellation() {
    watcher_.request_stop();
    watcher_.join();
}

void SignalCancellation::wait() const {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, cancel_.get_token(), [] { return false; });
}

}  // namespace tessarine::cli
