#pragma once

#include <optional>
#include <string>

#include "shared/Error.h"

namespace tessarine::DownloadUtils {

/// The hub downloader's own failures, each with its fixed description. Where a
/// description names the hub ("Hugging Face", "HuggingFace"), a configured
/// mirror is named by its address instead (ModelRegistry::hubDisplayName()), as
/// it is when the error is made.
class HuggingFaceDownloadError final : public Error {
public:
    enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };

    /// "Hugging Face rate limit encountered: " + message.
    static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
    /// "Failed to download " + path + ": " + the underlying error's description.
    static HuggingFaceDownloadError downloadFailed(std::string path, SystemError underlying);
    /// "Model file not found: " + path.
    static HuggingFaceDownloadError modelNotFound(std::string path);
    /// "HuggingFace returned HTML instead of JSON for " + path +
    /// " (rate limit or server issue): " + snippet.
    static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
    /// "Received an invalid response from Hugging Face."
    static HuggingFaceDownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    /// rateLimited: the HTTP status.
    int statusCode() const noexcept { return statusCode_; }
    /// rateLimited: the message.
    const std::string& message() const noexcept { return message_; }
    /// downloadFailed, modelNotFound, htmlErrorResponse: the path.
    const std::string& path() const noexcept { return path_; }
    /// htmlErrorResponse: the start of the page.
    const std::string& snippet() const noexcept { return message_; }
    /// downloadFailed: the error behind it (an HTTP status has domain "HTTP" and the status as code).
    const std::optional<SystemError>& underlying() const noexcept { return underlying_; }

private:
    HuggingFaceDownloadError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Kind kind_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::optional<SystemError> underlying_;
};

/// The error for an HTTP status: domain "HTTP", the status as code, and the
/// description "The operation couldn't be completed. (HTTP error <status>.)".
SystemError httpStatusError(long status);

}  // namespace tessarine::DownloadUtils
