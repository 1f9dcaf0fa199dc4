/*
 * Builds the converter's errors: each factory pairs a Kind, for code to test, with the text for
 * people. The constructor is private, so new kinds need a factory here.
 */
#include "audio/AudioConverterError.h"

namespace tessarine {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlyingDescription) {
    // The fallback applies only when no description is given; one that is present but empty is
    // kept and leaves nothing after the colon.
    return {Kind::conversionFailed, "Audio conversion failed: " + underlyingDescription.value_or("Unknown error")};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    // The status goes into both the text and the status field; the other factories leave the field
    // at 0.
    return {Kind::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")", status};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace tessarine
