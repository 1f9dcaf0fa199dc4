#pragma once

#include <filesystem>
#include <string>

#include "shared/Error.h"

namespace tessarine {

/// The recognition model set's own failures, each with its fixed description.
class AsrModelsError final : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    /// "ASR model '" + name + "' not found at: " + path.
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path path);
    /// "Failed to download ASR models: " + message.
    static AsrModelsError downloadFailed(std::string message);
    /// "Failed to load ASR models: " + message.
    static AsrModelsError loadingFailed(std::string message);
    /// "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    /// The message; for modelNotFound the file name.
    const std::string& message() const noexcept { return message_; }
    /// modelNotFound: where the file was looked for.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    AsrModelsError(Kind kind, std::string description, std::string message, std::filesystem::path path = {})
        : Error(std::move(description)), kind_(kind), message_(std::move(message)), path_(std::move(path)) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path path_;
};

}  // namespace tessarine
