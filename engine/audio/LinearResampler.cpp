/*
 * Averages a float buffer's channels into one list, then walks that list at a fixed step to
 * produce the output rate. Equal rates skip the second stage.
 */
#include "audio/LinearResampler.h"

#include <algorithm>
#include <cmath>

#include "audio/AudioConverterError.h"

namespace tessarine {

std::vector<float> mixDownAndResampleLinearly(const PcmBuffer& buffer, double destinationRate) {
    if (!buffer.hasFloatChannelData()) throw AudioConverterError::failedToCreateBuffer();
    const std::int64_t frames = buffer.frameLength();
    const int channels = buffer.format().channelCount;
    const float scale = 1.0f / static_cast<float>(channels);

    std::vector<float> mono(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += buffer.sample(c, i);
        mono[static_cast<std::size_t>(i)] = scale * sum;
    }
    const double sourceRate = buffer.format().sampleRate;
    if (sourceRate == destinationRate) return mono;

    // The step through the input per output sample. From 48000 Hz to 16000 Hz it is 3, so 10
    // frames give 3 samples, read at positions 0, 3 and 6.
    const double ratio = sourceRate / destinationRate;
    const auto outputLength = static_cast<std::int64_t>(std::floor(static_cast<double>(frames) / ratio));
    std::vector<float> output(static_cast<std::size_t>(std::max<std::int64_t>(outputLength, 0)), 0.0f);
    for (std::int64_t i = 0; i < outputLength; ++i) {
        const double position = ratio * static_cast<double>(i);
        const auto j = static_cast<std::int64_t>(std::floor(position));
        // The fractional part of the position is the weight of the right-hand neighbour: position
        // 1.5 takes half of sample 1 and half of sample 2.
        const auto w = static_cast<float>(position - static_cast<double>(j));
        float value = 0;
        if (j < frames - 1) {
            value = (1 - w) * mono[static_cast<std::size_t>(j)] + w * mono[static_cast<std::size_t>(j + 1)];
        } else if (j == frames - 1) {
            value = mono[static_cast<std::size_t>(j)];
        }
        output[static_cast<std::size_t>(i)] = value;
    }
    return output;
}

}  // namespace tessarine
