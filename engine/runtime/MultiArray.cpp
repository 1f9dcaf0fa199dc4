/*
 * Stores typed n-dimensional arrays that either own an aligned block or view memory held
 * elsewhere. Creation goes through make, allocate or view, which validate shape and strides before
 * the private state is built. Strides count elements, not bytes, and element access turns a
 * row-major index into a storage offset through them, so dense and strided arrays read alike.
 * Ownership is settled at construction and decides whether the destructor frees the block.
 */
#include "runtime/MultiArray.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace tessarine::ml {

namespace {

// In bytes; both the address and the size of an owned block are multiples of this.
constexpr std::size_t kAlignment = 64;

std::int64_t productOf(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (std::int64_t d : shape) n *= d;
    return n;
}

/// Bytes needed to address every element (0 when the array is empty).
std::size_t addressableBytes(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                             DataType type) {
    std::int64_t last = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 0) return 0;
        // Finds the offset of the furthest element. Shape [2, 3] with strides [4, 1] gives 1*4 +
        // 2*1 = 6, so 7 elements must be addressable, although only 6 are in use. A zero stride
        // repeats the same storage and adds nothing.
        if (strides[k] > 0) last += (shape[k] - 1) * strides[k];
    }
    return static_cast<std::size_t>(last + 1) * elementSize(type);
}

void validateShape(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    if (shape.size() != strides.size()) throw std::invalid_argument("MultiArray: shape and strides differ in rank");
    for (std::int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("MultiArray: negative dimension in " + MultiArray::shapeString(shape));
    }
}

}  // namespace

// The count is taken from the member because the shape parameter has been moved from by then;
// shape_ therefore has to be declared before count_.
MultiArray::MultiArray(void* data, std::vector<std::int64_t> shape, DataType type, std::vector<std::int64_t> strides,
                       std::size_t storageBytes, bool owned, std::shared_ptr<void> owner)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      type_(type),
      count_(productOf(shape_)),
      storageBytes_(storageBytes),
      owned_(owned),
      owner_(std::move(owner)) {}

MultiArray::~MultiArray() {
    // Owned blocks come from aligned_alloc, whose memory is returned with free. A view leaves its
    // data alone and merely drops its reference to the owner.
    if (owned_) std::free(data_);
}

MultiArrayPtr MultiArray::allocate(std::vector<std::int64_t> shape, DataType type, std::vector<std::int64_t> strides,
                                   std::size_t storageBytes, bool zeroFill) {
    validateShape(shape, strides);
    // Callers may pass their own strides with padding, so the last reachable element must be shown
    // to lie inside the requested storage.
    if (storageBytes < addressableBytes(shape, strides, type)) {
        throw std::invalid_argument("MultiArray: storage too small for " + shapeString(shape));
    }
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 bytes become 128.
    // The minimum of 64 gives even an empty array a real block. The rounded size is what the array
    // records as its storage.
    const std::size_t bytes = std::max<std::size_t>(kAlignment, (storageBytes + kAlignment - 1) / kAlignment * kAlignment);
    void* block = std::aligned_alloc(kAlignment, bytes);
    if (block == nullptr) throw std::bad_alloc();
    if (zeroFill) std::memset(block, 0, bytes);
    return MultiArrayPtr(new MultiArray(block, std::move(shape), type, std::move(strides), bytes, true, nullptr));
}

MultiArrayPtr MultiArray::make(std::vector<std::int64_t> shape, DataType type) {
    auto strides = denseStrides(shape);
    // Negative dimensions have to be refused before the product below is converted to an unsigned
    // size.
    validateShape(shape, strides);
    const std::size_t bytes = static_cast<std::size_t>(productOf(shape)) * elementSize(type);
    return allocate(std::move(shape), type, std::move(strides), bytes, true);
}

// The caller vouches that data covers the span implied by shape and strides, since only the shape
// is validated. Passing an owner keeps that memory alive as long as the view; with a null owner
// the caller must do so.
MultiArrayPtr MultiArray::view(void* data, std::vector<std::int64_t> shape, DataType type,
                               std::vector<std::int64_t> strides, std::shared_ptr<void> owner) {
    validateShape(shape, strides);
    const std::size_t bytes = addressableBytes(shape, strides, type);
    return MultiArrayPtr(new MultiArray(data, std::move(shape), type, std::move(strides), bytes, false, std::move(owner)));
}

std::vector<std::int64_t> MultiArray::denseStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t stride = 1;
    // Walks from the last dimension, which varies fastest, so [2, 3, 4] gives [12, 4, 1]. Testing
    // before decrementing ends the loop without wrapping the unsigned index and also handles rank
    // 0.
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= shape[k];
    }
    return strides;
}

bool MultiArray::isContiguous() const noexcept {
    std::int64_t stride = 1;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        // The index in a dimension of length 1 is always 0, so its stride cannot matter: shape [1,
        // 3] with strides [99, 1] is contiguous.
        if (shape_[k] != 1 && strides_[k] != stride) return false;
        stride *= shape_[k];
    }
    return true;
}

template <class T> void MultiArray::checkType() const {
    // Half floats are accessed as their raw 16-bit patterns, so float16 pairs with uint16_t.
    constexpr bool matches16 = std::is_same_v<std::remove_const_t<T>, std::uint16_t>;
    constexpr bool matches32f = std::is_same_v<std::remove_const_t<T>, float>;
    constexpr bool matches64f = std::is_same_v<std::remove_const_t<T>, double>;
    constexpr bool matches32i = std::is_same_v<std::remove_const_t<T>, std::int32_t>;
    const bool ok = (type_ == DataType::float16 && matches16) || (type_ == DataType::float32 && matches32f) ||
                    (type_ == DataType::float64 && matches64f) || (type_ == DataType::int32 && matches32i);
    if (!ok) {
        throw std::logic_error("MultiArray: typed access does not match element type " +
                               std::string(dataTypeName(type_)));
    }
}

// The template body is visible only in this source, so the element types used elsewhere must be
// instantiated here.
template void MultiArray::checkType<std::uint16_t>() const;
template void MultiArray::checkType<float>() const;
template void MultiArray::checkType<double>() const;
template void MultiArray::checkType<std::int32_t>() const;

std::int64_t MultiArray::offsetOfLinearIndex(std::int64_t index) const noexcept {
    std::int64_t offset = 0;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        const std::int64_t dim = shape_[k];
        if (dim == 0) return 0;
        // Peels off one coordinate per dimension, last first. For shape [2, 3] with strides [4,
        // 1], index 4 gives 4 % 3 = 1, then 4 / 3 = 1, so the offset is 1*1 + 1*4 = 5. The zero
        // test above keeps the remainder and division defined.
        offset += (index % dim) * strides_[k];
        index /= dim;
    }
    return offset;
}

double MultiArray::value(std::int64_t index) const noexcept {
    const std::int64_t off = offsetOfLinearIndex(index);
    switch (type_) {
        case DataType::float16: return halfToFloat(static_cast<const std::uint16_t*>(data_)[off]);
        case DataType::float32: return static_cast<const float*>(data_)[off];
        case DataType::float64: return static_cast<const double*>(data_)[off];
        case DataType::int32: return static_cast<const std::int32_t*>(data_)[off];
    }
    return 0.0;
}

// Converts to the element type, so precision can be lost: an int32 array stores 2.7 as 2. The
// value must fit the int32 range there.
void MultiArray::setValue(std::int64_t index, double v) noexcept {
    const std::int64_t off = offsetOfLinearIndex(index);
    switch (type_) {
        case DataType::float16: static_cast<std::uint16_t*>(data_)[off] = floatToHalf(static_cast<float>(v)); break;
        case DataType::float32: static_cast<float*>(data_)[off] = static_cast<float>(v); break;
        case DataType::float64: static_cast<double*>(data_)[off] = v; break;
        case DataType::int32: static_cast<std::int32_t*>(data_)[off] = static_cast<std::int32_t>(v); break;
    }
}

void MultiArray::fillZero() noexcept {
    // Clears the storage as one span, including any gaps between strided elements. All-zero bytes
    // represent 0 in each of the four element types.
    if (data_ != nullptr && storageBytes_ > 0) std::memset(data_, 0, storageBytes_);
}

std::string MultiArray::shapeString(std::span<const std::int64_t> shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) s += ", ";
        s += std::to_string(shape[k]);
    }
    return s + "]";
}

}  // namespace tessarine::ml
