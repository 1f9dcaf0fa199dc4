/*
 * Answers the basic questions about a PCM layout: sample size, validity and a readable form.
 * Buffer sizes and offsets are computed from these sample sizes.
 */
#include "audio/AudioFormat.h"

#include <cmath>

#include "shared/NumberFormat.h"

namespace tessarine {

std::size_t bytesPerSample(SampleType type) noexcept {
    // Without a default label, compilers can warn when a new sample type is left out. Both 4-byte
    // types break to the final return.
    switch (type) {
        case SampleType::float64: return 8;
        case SampleType::int16: return 2;
        case SampleType::float32:
        case SampleType::int32: break;
    }
    return 4;
}

AudioFormat AudioFormat::monoFloat(double sampleRate) { return AudioFormat{sampleRate, 1, SampleType::float32, false}; }

// NaN and infinite rates fail the finiteness test. PcmBuffer relies on the channel minimum when it
// divides by the frame size.
bool AudioFormat::isValid() const noexcept { return std::isfinite(sampleRate) && sampleRate > 0 && channelCount >= 1; }

std::string AudioFormat::description() const {
    const char* type = "float32";
    switch (sampleType) {
        case SampleType::float32: break;
        case SampleType::float64: type = "float64"; break;
        case SampleType::int16: type = "int16"; break;
        case SampleType::int32: type = "int32"; break;
    }
    return shortestDecimal(sampleRate) + " Hz, " + std::to_string(channelCount) + " ch, " + type +
           (interleaved ? ", interleaved" : ", non-interleaved");
}

}  // namespace tessarine
