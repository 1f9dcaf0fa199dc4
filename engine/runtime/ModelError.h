#pragma once

#include <filesystem>
#include <string>

#include "shared/Error.h"

namespace tessarine::ml {

/// Failures of the neural runtime: a compiled model that cannot be loaded, or a
/// prediction whose inputs, backings or computation are wrong.
class ModelError final : public Error {
public:
    enum class Kind { loadFailed, predictionFailed };

    /// What a load failure says about the model's files: `content` when they are
    /// missing, damaged or inconsistent (fetching them again may help); `system`
    /// when the system could not give what loading needs (memory, address
    /// space, descriptors, a read error), which says nothing about the files.
    enum class Cause { content, system };

    /// "<file>: <problem>", naming the offending file (a model directory or a file in it).
    static ModelError loadFailed(const std::filesystem::path& file, const std::string& problem,
                                 Cause cause = Cause::content) {
        return ModelError(Kind::loadFailed, file.string() + ": " + problem, cause);
    }
    /// "Model prediction failed: <message>".
    static ModelError predictionFailed(const std::string& message) {
        return ModelError(Kind::predictionFailed, "Model prediction failed: " + message);
    }

    Kind kind() const noexcept { return kind_; }
    /// Why loading failed (content for prediction failures).
    Cause cause() const noexcept { return cause_; }

private:
    ModelError(Kind kind, std::string description, Cause cause = Cause::content)
        : Error(std::move(description)), kind_(kind), cause_(cause) {}
    Kind kind_;
    Cause cause_;
};

}  // namespace tessarine::ml
