#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesperly::testsupport {

/// A program started by a test. Its standard output and error go to a file (or
/// are discarded); the destructor ends it if it still runs. Only this process
/// is ever signalled, by its id.
///
/// Thread-safety: one thread at a time.
class ChildProcess {
public:
    struct Options {
        /// Program and arguments; the program is looked up in PATH.
        std::vector<std::string> argv;
        /// Extra environment entries "NAME=value" on top of this process's environment.
        std::vector<std::string> environment;
        /// Where standard output and error go; empty: /dev/null (unless inheritOutput).
        std::filesystem::path logFile;
        /// Standard output and error stay this process's own.
        bool inheritOutput = false;
        /// A file opened as standard input; empty: /dev/null.
        std::filesystem::path inputFile;
        /// This process's descriptor handed to the child as descriptor 3.
        std::optional<int> passDescriptor;
    };

    ChildProcess() = default;
    /// Starts the program; throws std::runtime_error with the reason when it cannot.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    pid_t pid() const noexcept { return pid_; }
    bool running();

    /// Waits for the program to end by itself; its exit status, or nullopt when
    /// it is still running at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    /// Sends SIGTERM, waits up to `grace`, then SIGKILL; reaps the process.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    /// Runs a program to its end (at most `timeout`) and returns its exit status;
    /// throws std::runtime_error when it cannot start or does not finish.
    static int run(const Options& options, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace vesperly::testsupport
