#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Quantization.h"
#include "runtime/mil/BlobStorage.h"
#include "runtime/mil/Tensor.h"

namespace tessarine::ml::mil {

/// A weight kept in its compressed form (8-bit or sub-byte integers with scales,
/// a palette, a sparse mask) so that kernels that compute with integers can take
/// it as it is, and others get its float values.
///
/// Thread safety: immutable; share freely.
class CompressedWeight {
public:
    virtual ~CompressedWeight() = default;
    /// The float values, row-major over the weight's shape.
    virtual std::vector<float> dequantize() const = 0;
    /// The weight as [rows, count / rows] 8-bit rows with one scale per row, when
    /// it is stored as integers: exact for 8-bit values with one scale per row (or
    /// one for all) and no offset; otherwise requantised from the float values
    /// row by row. None for palettised and sparse weights.
    virtual std::optional<Int8Rows> int8Rows(std::int64_t rows) const = 0;
    /// True for integers with scales (what int8Rows serves).
    virtual bool storedAsIntegers() const = 0;
    /// "8-bit affine", "4-bit blockwise", "palettised", "sparse".
    virtual std::string describe() const = 0;
};

/// A value known before running: a tensor of numbers or strings. Numbers are
/// held in run-time storage (float32 or int32); a compressed weight, and a tensor
/// read from the weight file, keep their stored form and get their dense form
/// only when something asks for it (weights that a kernel packs never do).
///
/// Thread safety: immutable apart from the dense form of a compressed weight,
/// which is made once under a flag; share freely.
class ConstValue {
public:
    /// A dense value over storage it shares (`owner` keeps `data` alive).
    ConstValue(DType dtype, Shape shape, std::shared_ptr<const void> owner, const void* data);
    /// A string tensor.
    ConstValue(Shape shape, std::vector<std::string> strings);
    /// A compressed weight of float type `dtype`.
    ConstValue(DType dtype, Shape shape, std::shared_ptr<const CompressedWeight> compressed);
    /// A tensor as the weight file stores it (`owner` keeps the mapping alive);
    /// converted to run-time storage on first use.
    ConstValue(Shape shape, BlobData blob, std::shared_ptr<const void> owner);

    static std::shared_ptr<const ConstValue> floats(DType dtype, Shape shape, std::vector<float> values);
    static std::shared_ptr<const ConstValue> ints(DType dtype, Shape shape, std::vector<std::int32_t> values);

    DType dtype() const noexcept { return dtype_; }
    const Shape& shape() const noexcept { return shape_; }
    std::int64_t count() const noexcept { return shape_.count(); }
    bool isString() const noexcept { return dtype_ == DType::string; }
    const std::vector<std::string>& strings() const noexcept { return strings_; }
    const CompressedWeight* compressed() const noexcept { return compressed_.get(); }
    const std::shared_ptr<const CompressedWeight>& compressedShared() const noexcept { return compressed_; }
    /// The stored bytes of a value read from the weight file (packed sub-byte
    /// integers stay packed), or null.
    const BlobData* blob() const noexcept { return blob_ ? &*blob_ : nullptr; }
    /// What keeps the stored bytes alive.
    const std::shared_ptr<const void>& blobOwner() const noexcept { return blobOwner_; }

    /// The dense tensor (made from the compressed form on first use). Not for
    /// strings.
    Tensor tensor() const;
    /// The same value under another type of the same storage family (a cast
    /// between float types keeps a compressed weight compressed).
    std::shared_ptr<const ConstValue> retyped(DType dtype) const;

    /// Element i as double / int64 (numbers only).
    double number(std::int64_t i) const;
    std::vector<std::int64_t> integers() const;
    std::vector<float> floatValues() const;

private:
    DType dtype_;
    Shape shape_;
    std::vector<std::string> strings_;
    std::shared_ptr<const CompressedWeight> compressed_;
    std::optional<BlobData> blob_;
    std::shared_ptr<const void> blobOwner_;
    mutable std::once_flag denseOnce_;
    mutable std::shared_ptr<const void> owner_;
    mutable const void* data_ = nullptr;
};

using ConstPtr = std::shared_ptr<const ConstValue>;

/// Element `index` of packed `bits`-wide integers, least significant bits first
/// (element i starts at bit i·bits), sign-extended when `isSigned`.
inline std::int32_t subByteAt(const std::uint8_t* packed, std::int64_t index, int bits, bool isSigned) noexcept {
    const std::uint64_t start = static_cast<std::uint64_t>(index) * static_cast<std::uint64_t>(bits);
    std::uint32_t word = packed[start / 8];
    if (start % 8 + static_cast<std::uint64_t>(bits) > 8) word |= static_cast<std::uint32_t>(packed[start / 8 + 1]) << 8;
    const std::uint32_t value = (word >> (start % 8)) & ((1u << bits) - 1u);
    if (isSigned && (value & (1u << (bits - 1))) != 0) return static_cast<std::int32_t>(value) - (1 << bits);
    return static_cast<std::int32_t>(value);
}

/// Converts a stored blob into run-time storage: float types to float32, integer
/// types to int32 (`out` holds blob.elements values).
void unpackBlob(const BlobData& blob, void* out);

}  // namespace tessarine::ml::mil
