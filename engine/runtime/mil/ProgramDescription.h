#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ModelDescription.h"
#include "runtime/mil/MilProgram.h"

namespace tessarine::ml::mil {

/// What `metadata.json` of a compiled ML-program directory says about the
/// model's features: a JSON array with one object whose `inputSchema` and
/// `outputSchema` list the features (`name`, `type`, `dataType`, `shape` as text
/// such as "[1, 10]", `isOptional`, and for flexible shapes `shapeRange` or
/// `enumeratedShapes`), plus `userDefinedMetadata` and descriptive fields.
struct ProgramMetadata {
    struct Feature {
        std::string name;
        std::string dataType;
        std::vector<std::int64_t> shape;
        bool optional = false;
        std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;
        std::vector<std::vector<std::int64_t>> enumeratedShapes;
    };
    bool present = false;
    std::vector<Feature> inputs, outputs;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> defaultFunction;
};

/// Reads `file` (absent: an empty, not-present result). A file that is not the
/// JSON described above throws ModelError(loadFailed) naming it.
ProgramMetadata readProgramMetadata(const std::filesystem::path& file);

/// The function a model runs: the one metadata.json names, else `main`, else the
/// only one. Throws ModelError(loadFailed) naming `milFile` otherwise.
const Function& selectFunction(const Program& program, const ProgramMetadata& metadata,
                               const std::filesystem::path& milFile);

/// The model's inputs and outputs: names, element types and shapes from the
/// function (`?` dimensions become -1), optionality and flexible-shape bounds
/// from the metadata, which must name the same features. Throws
/// ModelError(loadFailed) for a feature a model cannot have (a non-tensor, or an
/// element type other than fp16, fp32, fp64 and int32 for inputs) or a mismatch.
ModelDescription describeFunction(const Function& function, const ProgramMetadata& metadata,
                                  const std::filesystem::path& milFile, const std::filesystem::path& metadataFile);

}  // namespace tessarine::ml::mil
