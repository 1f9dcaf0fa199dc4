#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/mil/ConstValue.h"

namespace tessarine::ml::mil {

/// Integer elements of a constant, read where they are: packed in the weight
/// file (8-bit and sub-byte types) or dense in run-time storage.
class IntegerElements {
public:
    explicit IntegerElements(ConstPtr value);
    std::int32_t operator[](std::int64_t i) const noexcept;
    std::int64_t size() const noexcept { return size_; }
    DType dtype() const noexcept { return dtype_; }
    /// The stored 8-bit signed values when the constant is int8 in the weight file, else null.
    const std::int8_t* int8Data() const noexcept;

private:
    ConstPtr value_;
    DType dtype_;
    const std::uint8_t* packed_ = nullptr;
    const std::int32_t* dense_ = nullptr;
    int bits_ = 32;
    bool signed_ = true;
    std::int64_t size_ = 0;
};

/// `scale · (data − zero point)` with one scale and zero point for the whole
/// tensor or one per index along `axis` (8-bit affine quantisation).
std::shared_ptr<const CompressedWeight> makeAffineWeight(ConstPtr data, ConstPtr scale, ConstPtr zeroPoint,
                                                         std::int64_t axis);

/// `scale · (data − offset)` with scale and offset per block: block sizes are the
/// data's dimensions over the scale's (block-wise 4- and 8-bit quantisation).
/// `offset` may be null.
std::shared_ptr<const CompressedWeight> makeBlockwiseWeight(ConstPtr data, ConstPtr scale, ConstPtr offset);

/// Palettised weights: each element is an entry of a look-up table.
/// `indices` of shape S (integers below the palette size); `lut` of shape
/// [blocks of S..., palette size, vector size]; `vectorAxis` the axis a vector
/// entry is spread over (vector size 1: unused).
std::shared_ptr<const CompressedWeight> makeLutWeight(ConstPtr indices, Shape indexShape, ConstPtr lut,
                                                      std::int64_t vectorAxis);

/// A sparse weight: `mask` (one integer per element of `shape`, non-zero where a
/// value is stored) and the stored values in row-major order.
std::shared_ptr<const CompressedWeight> makeSparseWeight(ConstPtr mask, Shape shape, ConstPtr nonzeroData);

}  // namespace tessarine::ml::mil
