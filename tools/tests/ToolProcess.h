#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessarine::cli::testing {

/// A child process with its standard output and error in pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

/// Starts `program` with `arguments` and exactly `environment` ("NAME=value"),
/// with `standardInput` (when given) as its standard input.
Child spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, std::optional<int> standardInput = std::nullopt);

/// One line from `fd`, without its newline.
std::string readLine(int fd);
/// Everything until end of file.
std::string readAll(int fd);
/// Waits for the child, closes its pipes and returns its exit status (-1 if it
/// did not exit normally).
int waitFor(const Child& child);

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs `program` to its end, reading both pipes as they fill; with `input`,
/// its standard input is a pipe that carries it.
Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::optional<std::string>& input = std::nullopt);

}  // namespace tessarine::cli::testing
