#pragma once

#include <vector>

#include "audio/PcmBuffer.h"

namespace tessarine {

/// The plain converter for buffers of three or more channels: the channels are
/// averaged into one, then resampled to `destinationRate` by linear
/// interpolation between neighbouring samples.
///
/// With ratio = source rate ÷ destination rate, the output has ⌊frames ÷ ratio⌋
/// samples; sample i reads the mono signal at position ratio × i, interpolating
/// between the two samples around it (the last sample alone at the end). Equal
/// rates return the mixed-down samples.
///
/// Throws AudioConverterError(failedToCreateBuffer) when the buffer has no
/// 32-bit float channel data.
std::vector<float> mixDownAndResampleLinearly(const PcmBuffer& buffer, double destinationRate);

}  // namespace tessarine
