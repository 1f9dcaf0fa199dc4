#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/MultiArray.h"
#include "shared/Error.h"

namespace tessarine {

/// Errors of the aligned allocator.
class ANEMemoryError final : public Error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// Allocation of model-input arrays: 64-byte aligned blocks whose innermost
/// dimension is padded to a multiple of 16 elements in the strides.
namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;
inline constexpr std::int64_t aneTileSize = 16;

/// Strides with the last dimension's extent rounded up to 16 elements:
/// [1, 240000] -> [240000, 1]; [2, 1, 640] -> [640, 640, 1]; [1, 1] -> [16, 1]; [1] -> [1].
std::vector<std::int64_t> calculateOptimalStrides(std::span<const std::int64_t> shape);

/// 2 for float16, 8 for float64, 4 otherwise.
std::size_t getElementSize(ml::DataType type) noexcept;

/// A new array owning stride[0] × shape[0] elements, rounded up to a multiple of
/// 64 bytes (at least 64), aligned to 64 bytes, optionally zero-filled.
/// Throws ANEMemoryError(allocationFailed) when the memory cannot be obtained.
ml::MultiArrayPtr createAlignedArray(std::span<const std::int64_t> shape, ml::DataType type, bool zeroClear);

}  // namespace ANEMemoryUtils

}  // namespace tessarine
