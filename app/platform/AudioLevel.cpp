#include "platform/AudioLevel.h"

#include <algorithm>
#include <cmath>

namespace vesperly {

float audioLevel(std::span<const float> samples) noexcept {
    if (samples.empty()) return 0;
    float sumOfSquares = 0;
    for (const float sample : samples) sumOfSquares += sample * sample;
    float rms = std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
    // Written so that a NaN rms stays NaN here and becomes 0 below.
    if (rms <= 1e-7f) rms = 1e-7f;
    const float decibels = 20 * std::log10(rms);
    const float level = std::min((decibels + 50) / 50, 1.0f);
    return level >= 0 ? level : 0;
}

}  // namespace vesperly
