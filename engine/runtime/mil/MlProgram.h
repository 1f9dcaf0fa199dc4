#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ComputeUnits.h"
#include "runtime/ModelDescription.h"
#include "runtime/ModelKind.h"

namespace tessarine::ml::mil {

/// File names inside a compiled ML-program directory.
inline constexpr const char* kProgramFileName = "model.mil";
inline constexpr const char* kProgramMetadataFileName = "metadata.json";
inline constexpr const char* kCompiledDescriptionFileName = "coremldata.bin";

/// True when `directory` holds an ML program (a `model.mil`).
bool isMlProgram(const std::filesystem::path& directory);

/// A loaded ML program: what it accepts and returns, and the kernel that runs it.
struct LoadedMlProgram {
    ModelDescription description;
    std::unique_ptr<ModelKernel> kernel;
};

/// Loads a compiled ML-program directory: `model.mil` (the program),
/// `weights/weight.bin` (its weights, memory-mapped), `metadata.json` (feature
/// schema) and `coremldata.bin` (whose presence is required; its content is not
/// read). Everything is checked before the model is returned; any problem throws
/// ModelError(loadFailed) naming the file and the place.
LoadedMlProgram loadMlProgram(const std::filesystem::path& directory, const ModelConfiguration& configuration);

/// What `tessarine models inspect` shows of an ML program.
struct MlProgramSummary {
    std::string version;                  // "1.0"
    std::string function;                 // the function a model runs
    std::string opset;                    // its opset, "ios17"
    std::vector<std::string> functions;   // every function with its opset, "main<ios17>"
    std::map<std::string, int> operations;  // operation type -> count in the function (nested blocks too)
    ModelDescription description;
};

/// Parses the program and its metadata without loading weights. Throws
/// ModelError(loadFailed) like loadMlProgram for a malformed program.
MlProgramSummary inspectMlProgram(const std::filesystem::path& directory);

}  // namespace tessarine::ml::mil
