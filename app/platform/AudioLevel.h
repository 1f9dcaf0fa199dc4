#pragma once

#include <span>

namespace vesperly {

/// The loudness of one block of samples for the waveform: the block's RMS in
/// dBFS mapped linearly from -50 dB (and below) to 0 and 0 dB to 1, so -25 dBFS
/// gives 0.5. Silence gives 0; an empty block or a not-a-number result gives 0.
/// The sum of squares is taken in 32-bit float.
float audioLevel(std::span<const float> samples) noexcept;

}  // namespace vesperly
