/*
 * Named factories build each ASRError through its private constructor, pairing a case with its
 * full description; message() and file() stay empty unless the caller supplied a text or a path.
 */
#include "asr/ASRError.h"

namespace tessarine {

ASRError ASRError::processingFailed(std::string message) {
    // The description is joined first because the next statement moves message away: "timeout"
    // gives "ASR processing failed: timeout" here and plain "timeout" in message().
    std::string description = "ASR processing failed: " + message;
    return ASRError(Kind::processingFailed, std::move(description), std::move(message));
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    // Both parameters get a copy: their order of initialization is unspecified, so moving the text
    // into one could empty it before the other copies it.
    return ASRError(Kind::unsupportedPlatform, message, message);
}

ASRError ASRError::streamingConversionFailed(const std::string& underlyingDescription) {
    return ASRError(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + underlyingDescription,
                    underlyingDescription);
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, const std::string& underlyingDescription) {
    return ASRError(Kind::fileAccessFailed,
                    "Failed to access audio file at " + file.string() + ": " + underlyingDescription,
                    underlyingDescription, file);
}

ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() { return ASRError(Kind::modelLoadFailed, "Failed to load Corvel CoreML models."); }

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace tessarine
