#pragma once

#include <string>
#include <vector>

namespace tessarine::cli {

/// `tessarine bench [--models DIR] [--threads LIST] [--precisions LIST] [--figures LIST]
/// [--repeat N] [--small]`: prints the engine's speed and memory figures as
/// key=value lines; returns the exit status (0 done, 1 a run failed, 2 usage error).
int runBenchCommand(const std::vector<std::string>& arguments);

}  // namespace tessarine::cli
