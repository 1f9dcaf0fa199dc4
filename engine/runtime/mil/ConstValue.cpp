/*
 * Turns constants from their stored form into the 32-bit elements that kernels read. The
 * constructors only record where the data is; for a compressed weight or a weight-file blob, the
 * first tensor() call makes the dense form under denseOnce_ and keeps it for later calls. That
 * call sets data_ and owner_ together, from dequantize(), from a pointer straight into the
 * mapping, or from unpackBlob(). number(), integers() and floatValues() go through tensor(), so
 * they trigger the same conversion and throw for strings in the same way.
 */
#include "runtime/mil/ConstValue.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "runtime/DataType.h"

namespace tessarine::ml::mil {

namespace {

// bf16 is the upper half of a float32, so the shift is exact: 0x3F80 becomes 0x3F800000, which is
// 1.0.
float bf16ToFloat(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &wide, sizeof f);
    return f;
}

/// fp8 with the given exponent and mantissa widths (E4M3FN has no infinities).
float fp8ToFloat(std::uint8_t bits, int exponentBits, int mantissaBits, bool finiteOnly) {
    const int bias = (1 << (exponentBits - 1)) - 1;
    const bool negative = (bits & 0x80) != 0;
    const int exponent = (bits >> mantissaBits) & ((1 << exponentBits) - 1);
    const int mantissa = bits & ((1 << mantissaBits) - 1);
    float v;
    // Exponent 0 holds zero and the subnormals, which have no implicit leading one: in E4M3 a
    // mantissa of 1 gives 1 · 2^(1 − 7 − 3) = 2^-9.
    if (exponent == 0) {
        v = std::ldexp(static_cast<float>(mantissa), 1 - bias - mantissaBits);
    } else if (exponent == (1 << exponentBits) - 1 && (!finiteOnly || mantissa == (1 << mantissaBits) - 1)) {
        // With finiteOnly, only the all-ones mantissa gets here: 0x7F is NaN, while 0x78 takes the
        // normal branch and gives 8 · 2^5 = 256.
        v = finiteOnly || mantissa != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        // Adds the implicit one as an integer: E4M3 0x3C has exponent 7 and mantissa 4, so (4 + 8)
        // · 2^(7 − 7 − 3) = 1.5.
        v = std::ldexp(static_cast<float>(mantissa + (1 << mantissaBits)), exponent - bias - mantissaBits);
    }
    return negative ? -v : v;
}

}  // namespace

void unpackBlob(const BlobData& blob, void* out) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob.data);
    const auto n = static_cast<std::int64_t>(blob.elements);
    auto* f = static_cast<float*>(out);
    auto* i = static_cast<std::int32_t*>(out);
    // Copying the two bytes avoids a 16-bit load from an address that may not be aligned for it.
    auto read16 = [bytes](std::int64_t k) {
        std::uint16_t v;
        std::memcpy(&v, bytes + 2 * k, 2);
        return v;
    };
    switch (blob.type) {
        case DType::fp16:
            for (std::int64_t k = 0; k < n; ++k) f[k] = halfToFloat(read16(k));
            return;
        case DType::bf16:
            for (std::int64_t k = 0; k < n; ++k) f[k] = bf16ToFloat(read16(k));
            return;
        case DType::fp8e4m3fn:
            for (std::int64_t k = 0; k < n; ++k) f[k] = fp8ToFloat(bytes[k], 4, 3, true);
            return;
        case DType::fp8e5m2:
            for (std::int64_t k = 0; k < n; ++k) f[k] = fp8ToFloat(bytes[k], 5, 2, false);
            return;
        case DType::fp32: std::memcpy(f, bytes, static_cast<std::size_t>(n) * 4); return;
        case DType::int8:
            for (std::int64_t k = 0; k < n; ++k) i[k] = static_cast<std::int8_t>(bytes[k]);
            return;
        case DType::uint8:
            for (std::int64_t k = 0; k < n; ++k) i[k] = bytes[k];
            return;
        case DType::int16:
            for (std::int64_t k = 0; k < n; ++k) i[k] = static_cast<std::int16_t>(read16(k));
            return;
        case DType::uint16:
            for (std::int64_t k = 0; k < n; ++k) i[k] = read16(k);
            return;
        case DType::int32:
        case DType::uint32: std::memcpy(i, bytes, static_cast<std::size_t>(n) * 4); return;
        default: {
            const int bits = dtypeBits(blob.type);
            // Among the types that reach this case only int4 is sign-extended: the nibble 0xF
            // reads as -1 for int4 and as 15 for an unsigned 4-bit type.
            const bool isSigned = blob.type == DType::int4;
            for (std::int64_t k = 0; k < n; ++k) {
                i[k] = subByteAt(bytes, k, bits, isSigned);
            }
            return;
        }
    }
}


ConstValue::ConstValue(DType dtype, Shape shape, std::shared_ptr<const void> owner, const void* data)
    : dtype_(dtype), shape_(shape), owner_(std::move(owner)), data_(data) {}

// data_ stays null until tensor() runs, so code in this class must not read data_ or owner_ before
// calling it.
ConstValue::ConstValue(Shape shape, BlobData blob, std::shared_ptr<const void> owner)
    : dtype_(blob.type), shape_(shape), blob_(blob), blobOwner_(std::move(owner)) {}

ConstValue::ConstValue(Shape shape, std::vector<std::string> strings)
    : dtype_(DType::string), shape_(shape), strings_(std::move(strings)) {}

ConstValue::ConstValue(DType dtype, Shape shape, std::shared_ptr<const CompressedWeight> compressed)
    : dtype_(dtype), shape_(shape), compressed_(std::move(compressed)) {}

std::shared_ptr<const ConstValue> ConstValue::floats(DType dtype, Shape shape, std::vector<float> values) {
    auto storage = std::make_shared<const std::vector<float>>(std::move(values));
    // Taken before `storage` is moved from; the pointer stays valid because moving the shared_ptr
    // does not move the vector it owns.
    const void* data = storage->data();
    return std::make_shared<const ConstValue>(dtype, shape, std::move(storage), data);
}

std::shared_ptr<const ConstValue> ConstValue::ints(DType dtype, Shape shape, std::vector<std::int32_t> values) {
    auto storage = std::make_shared<const std::vector<std::int32_t>>(std::move(values));
    const void* data = storage->data();
    return std::make_shared<const ConstValue>(dtype, shape, std::move(storage), data);
}

Tensor ConstValue::tensor() const {
    if (isString()) throw std::logic_error("a string constant has no numeric tensor");
    if (compressed_) {
        // Concurrent first callers wait for one conversion. If it throws, the flag stays unset and
        // the next call tries again.
        std::call_once(denseOnce_, [this] {
            auto values = std::make_shared<const std::vector<float>>(compressed_->dequantize());
            data_ = values->data();
            owner_ = std::move(values);
        });
    } else if (blob_) {
        std::call_once(denseOnce_, [this] {
            if (blob_->type == DType::fp32 || blob_->type == DType::int32 || blob_->type == DType::uint32) {
                // Already in run-time form (the mapping is page aligned and blobs 64-byte aligned).
                data_ = blob_->data;
                // Nothing is copied, so the mapping itself has to stay alive for as long as data_
                // is used.
                owner_ = blobOwner_;
                return;
            }
            // The uint32 elements are just 4-byte storage; unpackBlob() fills them with float32 or
            // int32 values depending on the blob type.
            auto converted = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(blob_->elements));
            unpackBlob(*blob_, converted->data());
            data_ = converted->data();
            owner_ = std::move(converted);
        });
    }
    Tensor t;
    t.dtype = dtype_;
    t.shape = shape_;
    // The tensor gets a bare pointer without the owner, so the constant must outlive its use. The
    // storage is shared and may be the file mapping, so it must not be written through this
    // pointer.
    t.data = const_cast<void*>(data_);
    return t;
}

// A compressed weight is shared as it is, but the new constant has its own flag and makes its own
// dense form. Other numeric values share the dense storage, and the result no longer reports a
// blob().
std::shared_ptr<const ConstValue> ConstValue::retyped(DType dtype) const {
    if (compressed_) return std::make_shared<const ConstValue>(dtype, shape_, compressed_);
    // Must come before owner_ is read: for a blob, this call is what sets it.
    const Tensor t = tensor();
    return std::make_shared<const ConstValue>(dtype, shape_, owner_, t.data);
}

double ConstValue::number(std::int64_t i) const { return tensor().at(i); }

// Fractions are cut toward zero, so 2.7 becomes 2.
std::vector<std::int64_t> ConstValue::integers() const {
    const Tensor t = tensor();
    std::vector<std::int64_t> out(static_cast<std::size_t>(t.count()));
    for (std::int64_t i = 0; i < t.count(); ++i) out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(t.at(i));
    return out;
}

std::vector<float> ConstValue::floatValues() const {
    const Tensor t = tensor();
    std::vector<float> out(static_cast<std::size_t>(t.count()));
    for (std::int64_t i = 0; i < t.count(); ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(t.at(i));
    return out;
}

}  // namespace tessarine::ml::mil
