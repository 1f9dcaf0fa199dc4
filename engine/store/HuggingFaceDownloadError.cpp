/*
 * Builds the downloader's errors. Each factory first composes the full text from its arguments and
 * only then moves them into the fields that belong to its kind, so the text must stay the first
 * step. The hub's name is looked up when the error is made.
 */
#include "store/HuggingFaceDownloadError.h"

#include "store/ModelRegistry.h"

namespace tessarine::DownloadUtils {

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, std::string message) {
    HuggingFaceDownloadError error(Kind::rateLimited,
                                   ModelRegistry::hubDisplayName() + " rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    return error;
}

// The text includes the underlying description, so catching code can show the cause without
// unpacking underlying_.
HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path, SystemError underlying) {
    HuggingFaceDownloadError error(Kind::downloadFailed,
                                   "Failed to download " + path + ": " + underlying.description());
    error.path_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

// The path may be just a model name, as in the final check of downloadRepositoryInto.
HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
    HuggingFaceDownloadError error(Kind::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

// The snippet goes into the text as given; it is not shortened here.
HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    // The hub's own spelling in this one text.
    const std::string hub = ModelRegistry::isDefaultHub() ? "HuggingFace" : ModelRegistry::hubDisplayName();
    HuggingFaceDownloadError error(Kind::htmlErrorResponse, hub + " returned HTML instead of JSON for " + path +
                                                                " (rate limit or server issue): " + snippet);
    error.path_ = std::move(path);
    error.message_ = std::move(snippet);
    return error;
}

// Used when a transfer ended without any HTTP status.
HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
    return HuggingFaceDownloadError(Kind::invalidResponse,
                                    "Received an invalid response from " + ModelRegistry::hubDisplayName() + ".");
}

// Keeps the status as the error code, so 404 can be read back as a number. Wrapped by
// downloadFailed, it supplies the part after the path.
SystemError httpStatusError(long status) {
    return SystemError("HTTP", status,
                       "The operation couldn't be completed. (HTTP error " + std::to_string(status) + ".)");
}

}  // namespace tessarine::DownloadUtils
