#pragma once

#include <filesystem>
#include <string>

#include "shared/Error.h"

namespace tessarine {

/// The recognition engine's errors, each with its fixed description.
class ASRError final : public Error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    /// "ASR processing failed: " + message.
    static ASRError processingFailed(std::string message);
    /// The message itself.
    static ASRError unsupportedPlatform(std::string message);
    /// "Streaming audio conversion failed: " + the underlying error's description.
    static ASRError streamingConversionFailed(const std::string& underlyingDescription);
    /// "Failed to access audio file at " + path + ": " + the underlying error's description.
    static ASRError fileAccessFailed(const std::filesystem::path& file, const std::string& underlyingDescription);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const noexcept { return kind_; }
    /// The payload message (processingFailed, unsupportedPlatform) or the
    /// underlying error's description (streamingConversionFailed, fileAccessFailed).
    const std::string& message() const noexcept { return message_; }
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    ASRError(Kind kind, std::string description, std::string message = {}, std::filesystem::path file = {})
        : Error(std::move(description)), kind_(kind), message_(std::move(message)), file_(std::move(file)) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path file_;
};

}  // namespace tessarine
