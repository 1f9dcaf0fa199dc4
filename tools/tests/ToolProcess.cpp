/*
 * Starts programs for the tests and collects what they print. spawnProgram() connects a child's
 * stdout and stderr to pipes, the read functions drain one pipe, and waitFor() closes both and
 * gives the exit status. runProgram() joins these steps and reads both pipes at once, so neither
 * can fill up and stall the child.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string_view>
#include <thread>

namespace tessarine::cli::testing {

Child spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, std::optional<int> standardInput) {
    // Close-on-exec keeps the pipe ends out of this and other children; the dup2 copies below do
    // not carry the flag.
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standardInput) posix_spawn_file_actions_adddup2(&actions, *standardInput, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // posix_spawn takes arrays of mutable pointers ended by null, hence the copies. The strings
    // have to stay in place until the call returns.
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    for (auto& e : envCopy) env.push_back(e.data());
    env.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are closed by now, so reading reaches its end once the child's copies are
    // gone.
    child.out = out[0];
    child.err = err[0];
    return child;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Closes the pipes as well, so read them first and call this once per child. A child killed by a
// signal gives -1.
int waitFor(const Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    ::close(child.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::optional<std::string>& input) {
    // Without input no pipe is made and the child keeps the test's own stdin.
    int in[2] = {-1, -1};
    if (input) {
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        // A program that stops reading early must not take the test down with it.
        std::signal(SIGPIPE, SIG_IGN);
    }
    const Child child = spawnProgram(program, arguments, environment,
                                     input ? std::optional<int>(in[0]) : std::nullopt);
    std::thread writer;
    if (input) {
        ::close(in[0]);
        // Writes on its own thread: with a large input this side could block on a full stdin pipe
        // while the child blocks on its full stdout. Closing the descriptor at the end gives the
        // child its end of input.
        writer = std::thread([fd = in[1], &input] {
            std::string_view rest = *input;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    Outcome outcome;
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // poll skips negative descriptors, so a finished pipe is not reported again while
                // the other stays open.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    outcome.status = waitFor(child);
    // With the child gone nothing reads the pipe, so a pending write fails and the thread ends. It
    // refers to input, so it must finish before the return.
    if (writer.joinable()) writer.join();
    return outcome;
}

}  // namespace tessarine::cli::testing
