/*
 * Copies a range of samples out of memory owned by the caller, clamped to what the span holds and
 * the destination can take.
 */
#include "asr/chunking/AudioSampleSource.h"

#include <algorithm>

namespace tessarine {

void ArrayAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const {
    const std::int64_t total = sampleCount();
    // Only the offset is moved, the count stays: offset -3 with count 5 copies samples 0 to 4.
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (count <= 0 || total == 0 || start >= total) return;
    const std::int64_t n =
        std::min({count, total - start, static_cast<std::int64_t>(destination.size())});
    std::copy_n(samples_.begin() + start, n, destination.begin());
}

}  // namespace tessarine
