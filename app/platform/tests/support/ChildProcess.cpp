/*
 * Starts a program with posix_spawnp, learns of its end by polling waitpid and ends it with
 * signals. After the constructor has set up descriptors and environment, running() is the shared
 * step by which waitForExit and stop notice an exit. pid_ and status_ carry the state: a positive
 * pid_ is a child this object is in charge of, and a set status_ means it has been reaped, after
 * which its id may belong to another process and must not be signalled.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vesperly::testsupport {

namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

/// This process's environment with `extra` entries replacing or adding names.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    // Keyed by name, so a later entry replaces an earlier one: an extra "HOME=/tmp/t" displaces
    // the inherited HOME.
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        entries[text.substr(0, text.find('='))] = text;
    }
    for (const std::string& text : extra) entries[text.substr(0, text.find('='))] = text;
    std::vector<std::string> result;
    for (auto& [name, text] : entries) result.push_back(text);
    return result;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, one ended by
// SIGTERM (15) gives 143.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
    if (options.argv.empty()) throw std::runtime_error("ChildProcess: no program given");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input = options.inputFile.empty() ? "/dev/null" : options.inputFile.string();
    const std::string output = options.logFile.empty() ? "/dev/null" : options.logFile.string();
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (!options.inheritOutput) {
        // O_APPEND keeps what earlier programs wrote to the same log.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Must follow the open above, because file actions run in order and descriptor 2 has to
        // copy the new descriptor 1.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (options.passDescriptor) posix_spawn_file_actions_adddup2(&actions, *options.passDescriptor, 3);

    const std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> argv, envp;
    // These pointers borrow from options.argv and environment, so both must outlive the spawn
    // call. The arrays end in a null pointer, as exec requires.
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // The error number is the return value, not errno.
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + joined(options.argv) + ": " + std::strerror(error));
    }
}

ChildProcess::~ChildProcess() { stop(); }

// The source gives up its pid, so its destructor will not stop the child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended and reaped first, or it would be left running with nobody
        // to wait for it.
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int waitStatus = 0;
    const pid_t result = ::waitpid(pid_, &waitStatus, WNOHANG);
    // This waitpid call has reaped the child, so the status must be kept now; it cannot be asked
    // for again.
    if (result == pid_) {
        status_ = statusOf(waitStatus);
        return false;
    }
    return result == 0;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks the child before the clock, so a zero timeout still reports a child that has already
    // ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    if (running()) {
        ::kill(pid_, SIGTERM);
        // waitForExit reaps the child if it ends within the grace period, which leaves SIGKILL for
        // one that is still running.
        if (!waitForExit(grace)) {
            ::kill(pid_, SIGKILL);
            int waitStatus = 0;
            // Blocks until the killed child is reaped, so no zombie remains; a signal arriving
            // meanwhile only restarts the wait.
            while (::waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            status_ = statusOf(waitStatus);
        }
    }
    pid_ = -1;
}

int ChildProcess::run(const Options& options, std::chrono::milliseconds timeout) {
    ChildProcess child(options);
    const std::optional<int> status = child.waitForExit(timeout);
    // The exception destroys child on its way out, and that stops the overdue program.
    if (!status) throw std::runtime_error(joined(options.argv) + " did not finish in time");
    child.pid_ = -1;
    return *status;
}

}  // namespace vesperly::testsupport
