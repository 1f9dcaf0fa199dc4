/*
 * Computes padded strides and byte sizes for model arrays and allocates the blocks.
 * createAlignedArray takes its strides from calculateOptimalStrides, derives the block size from
 * the outermost one, and reports allocation failures as ANEMemoryError.
 */
#include "shared/ANEMemoryUtils.h"

#include <new>
#include <stdexcept>

namespace tessarine {

namespace {
std::string describeKind(ANEMemoryError::Kind kind) {
    switch (kind) {
        case ANEMemoryError::Kind::allocationFailed: return "Failed to allocate aligned memory for a model array.";
        case ANEMemoryError::Kind::invalidShape: return "Invalid shape for a model array.";
        case ANEMemoryError::Kind::unsupportedDataType: return "Unsupported data type for a model array.";
    }
    // Reached when kind holds a value outside the enumerators.
    return "Model array allocation error.";
}
}  // namespace

ANEMemoryError::ANEMemoryError(Kind kind) : Error(describeKind(kind)), kind_(kind) {}

namespace ANEMemoryUtils {

std::vector<std::int64_t> calculateOptimalStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size());
    if (shape.empty()) return strides;
    strides.back() = 1;
    if (shape.size() >= 2) {
        // Rounds up to whole tiles: an extent of 17 gives (17 + 15) / 16 * 16 = 32, while 640
        // stays 640.
        const std::int64_t padded = (shape.back() + aneTileSize - 1) / aneTileSize * aneTileSize;
        strides[shape.size() - 2] = padded;
        // Outer strides build on the padded row, so [2, 3, 17] gives [96, 32, 1]. With two
        // dimensions the loop body does not run.
        for (std::size_t k = shape.size() - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    }
    return strides;
}

std::size_t getElementSize(ml::DataType type) noexcept {
    switch (type) {
        case ml::DataType::float16: return 2;
        case ml::DataType::float64: return 8;
        // A type without its own case is sized at 4 bytes, so a type of another width needs a case
        // here or its block gets the wrong size.
        default: return 4;
    }
}

ml::MultiArrayPtr createAlignedArray(std::span<const std::int64_t> shape, ml::DataType type, bool zeroClear) {
    std::vector<std::int64_t> strides = calculateOptimalStrides(shape);
    // The outermost stride already includes the row padding: [2, 3, 17] needs 96 * 2 = 192
    // elements. Must be read before strides is moved into allocate.
    const std::int64_t elements = shape.empty() ? 0 : strides[0] * shape[0];
    std::size_t bytes = static_cast<std::size_t>(elements) * getElementSize(type);
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    // Rounding leaves zero bytes at zero, so an empty shape or a zero dimension still gets one
    // 64-byte block.
    if (bytes < aneAlignment) bytes = aneAlignment;
    try {
        return ml::MultiArray::allocate(std::vector<std::int64_t>(shape.begin(), shape.end()), type, std::move(strides),
                                        bytes, zeroClear);
    } catch (const std::bad_alloc&) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    } catch (const std::invalid_argument&) {
        // A negative dimension cannot be allocated either.
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
}

}  // namespace ANEMemoryUtils

}  // namespace tessarine
