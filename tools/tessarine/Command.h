#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarine::cli {

/// One sub-command of the `tessarine` tool (`tessarine <name> ...`).
struct Command {
    std::string_view name;
    std::string_view summary;
    /// Runs the command with the arguments after its name; returns the exit status.
    int (*run)(const std::vector<std::string>& arguments);
};

/// Every sub-command, in the order `--help` lists them.
const std::vector<Command>& commands();

}  // namespace tessarine::cli
