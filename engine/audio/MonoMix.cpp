/*
 * Averages interleaved frames into a growing mono list, so a caller can feed a long recording
 * block by block.
 */
#include "audio/MonoMix.h"

namespace tessarine {

void appendMonoMix(std::span<const float> frames, int channels, std::vector<float>& mono) {
    if (channels == 1) {
        mono.insert(mono.end(), frames.begin(), frames.end());
        return;
    }
    const auto width = static_cast<std::size_t>(channels);
    // Integer division leaves out an incomplete frame at the end: 7 stereo samples count as 3
    // frames.
    const std::size_t count = frames.size() / width;
    mono.reserve(mono.size() + count);
    for (std::size_t f = 0; f < count; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < width; ++c) sum += frames[f * width + c];
        mono.push_back(sum / static_cast<float>(channels));
    }
}

}  // namespace tessarine
