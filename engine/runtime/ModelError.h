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

    /// "<file>: <problem>", naming the offending file (a model directory or a file in it).
    static ModelError loadFailed(const std::filesystem::path& file, const std::string& problem) {
        return ModelError(Kind::loadFailed, file.string() + ": " + problem);
    }
    /// "Model prediction failed: <message>".
    static ModelError predictionFailed(const std::string& message) {
        return ModelError(Kind::predictionFailed, "Model prediction failed: " + message);
    }

    Kind kind() const noexcept { return kind_; }

private:
    ModelError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
};

}  // namespace tessarine::ml
