#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/AudioFormat.h"

namespace tessarine {

/// A block of audio as a capture API delivers it (for example one fragment read
/// from a PulseAudio record stream): raw bytes plus the description of their
/// format, which a capture source may fail to provide. Interleaved formats hold
/// `sampleCount` frames; non-interleaved formats hold one block of `sampleCount`
/// samples per channel, one after another. A plain value.
struct CapturedSampleBuffer {
    std::optional<AudioFormat> formatDescription;
    std::int64_t sampleCount = 0;
    std::vector<std::byte> data;
};

}  // namespace tessarine
