#pragma once

#include <string>
#include <vector>

namespace tessarine::cli {

/// `tessarine models run DIR.mlmodelc --input NAME=FILE.npy ... --output-dir OUT`:
/// loads one compiled model (ML program or our own format), runs it on the given
/// inputs and writes OUT/<output>.npy per output. Returns the exit status.
int runModelRun(const std::vector<std::string>& arguments);

/// `tessarine models inspect DIR.mlmodelc`: prints the inputs, outputs and, for
/// an ML program, its opset and operation histogram. Returns the exit status.
int runModelInspect(const std::vector<std::string>& arguments);

}  // namespace tessarine::cli
