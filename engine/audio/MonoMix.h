#pragma once

#include <span>
#include <vector>

namespace tessarine {

/// Appends the average of the channels of each interleaved frame of `frames`
/// (whole frames of `channels` samples) to `mono`. One channel is copied as is.
void appendMonoMix(std::span<const float> frames, int channels, std::vector<float>& mono);

}  // namespace tessarine
