#pragma once

#include <string>
#include <vector>

namespace tessarine::cli {

/// `tessarine models fetch|serve ...`; returns the exit status.
int runModelsCommand(const std::vector<std::string>& arguments);

}  // namespace tessarine::cli
