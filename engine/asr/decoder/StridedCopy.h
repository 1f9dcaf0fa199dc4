#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace tessarine {

/// True when `value` fits a signed 32-bit integer, the index type of vector copy routines.
inline bool fitsInt32(std::int64_t value) noexcept {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

/// Copies `count` floats, element i from source[i × sourceStride] to
/// destination[i × destinationStride] (either stride may be negative; both
/// pointers address element 0). With both strides 1 it is a plain memory move.
inline void copyStridedFloats(std::int64_t count, const float* source, std::int64_t sourceStride, float* destination,
                              std::int64_t destinationStride) noexcept {
    if (count <= 0) return;
    if (sourceStride == 1 && destinationStride == 1) {
        std::memmove(destination, source, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

}  // namespace tessarine
