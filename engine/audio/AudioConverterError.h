#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/Error.h"

namespace tessarine {

/// Failures of the audio converter, each with its fixed description.
class AudioConverterError final : public Error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    /// "Audio conversion failed: " + the underlying error's description, or
    /// + "Unknown error" without one.
    static AudioConverterError conversionFailed(std::optional<std::string> underlyingDescription);
    /// "Failed to copy samples from CMSampleBuffer (status: <status>)".
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    /// "Failed to create audio converter".
    static AudioConverterError failedToCreateConverter();
    /// "Failed to create conversion buffer".
    static AudioConverterError failedToCreateBuffer();
    /// "Sample buffer is missing a valid audio format description."
    static AudioConverterError sampleBufferFormatMissing();
    /// "Failed to create a source audio format description for CMSampleBuffer."
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const noexcept { return kind_; }
    /// The status of sampleBufferCopyFailed (0 otherwise).
    std::int32_t status() const noexcept { return status_; }

private:
    AudioConverterError(Kind kind, std::string description, std::int32_t status = 0)
        : Error(std::move(description)), kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_;
};

}  // namespace tessarine
