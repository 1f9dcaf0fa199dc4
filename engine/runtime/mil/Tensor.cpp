/*
 * Implements a dimension list held in a fixed array, where rank_ tells how many entries count and
 * growth past kMaxRank throws before anything is written, along with helpers for storage kind and
 * strides.
 */
#include "runtime/mil/Tensor.h"

#include <stdexcept>

namespace tessarine::ml::mil {

Shape::Shape(std::initializer_list<std::int64_t> dims) : Shape(std::span<const std::int64_t>(dims.begin(), dims.size())) {}

Shape::Shape(std::span<const std::int64_t> dims) {
    if (dims.size() > kMaxRank) throw std::length_error("rank " + std::to_string(dims.size()) + " exceeds the supported " + std::to_string(kMaxRank));
    rank_ = dims.size();
    for (std::size_t i = 0; i < rank_; ++i) dims_[i] = dims[i];
}

std::int64_t Shape::count() const noexcept {
    // Starting from 1 gives a scalar, which has no dimensions, one element; a dimension of 0 makes
    // the count 0.
    std::int64_t n = 1;
    for (std::size_t i = 0; i < rank_; ++i) n *= dims_[i];
    return n;
}

void Shape::push(std::int64_t dim) {
    if (rank_ >= kMaxRank) throw std::length_error("rank exceeds the supported " + std::to_string(kMaxRank));
    dims_[rank_++] = dim;
}

void Shape::resize(std::size_t rank, std::int64_t fill) {
    if (rank > kMaxRank) throw std::length_error("rank " + std::to_string(rank) + " exceeds the supported " + std::to_string(kMaxRank));
    // Growing appends `fill` at the end: [2, 3] resized to rank 4 becomes [2, 3, 1, 1] by default.
    // When shrinking, the loop does nothing and the old entries are merely ignored.
    for (std::size_t i = rank_; i < rank; ++i) dims_[i] = fill;
    rank_ = rank;
}

bool Shape::operator==(const Shape& other) const noexcept {
    if (rank_ != other.rank_) return false;
    for (std::size_t i = 0; i < rank_; ++i) {
        if (dims_[i] != other.dims_[i]) return false;
    }
    return true;
}

std::string Shape::toString() const {
    std::string s = "[";
    for (std::size_t i = 0; i < rank_; ++i) s += (i > 0 ? ", " : "") + std::to_string(dims_[i]);
    return s + "]";
}

Storage storageOf(DType type) noexcept { return isFloat(type) ? Storage::f32 : Storage::i32; }

std::array<std::int64_t, kMaxRank> denseStrides(const Shape& shape) noexcept {
    std::array<std::int64_t, kMaxRank> strides{};
    std::int64_t stride = 1;
    // Goes from the last axis to the first, testing before the decrement so that the unsigned
    // index cannot wrap. [2, 3, 4] gives strides 12, 4, 1; entries past the rank stay 0.
    for (std::size_t k = shape.rank(); k-- > 0;) {
        strides[k] = stride;
        stride *= shape[k];
    }
    return strides;
}

}  // namespace tessarine::ml::mil
