#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/DataType.h"

namespace tessarine::ml {

class MultiArray;
/// Arrays are reference objects: copies of the pointer share the storage, and a
/// model writing into an output backing updates the caller's array in place.
using MultiArrayPtr = std::shared_ptr<MultiArray>;

/// A multi-dimensional array with an explicit shape, element strides and element
/// type, over memory it owns (64-byte aligned) or over caller memory.
///
/// Element (i0, i1, ..., in) lives at element offset Σ ik × stride[k] from
/// `dataPointer()`. Strides are in elements and may exceed the dense ones (padded
/// rows); negative strides are not produced by the allocators but may be given
/// to `view`.
///
/// Thread safety: the shape, strides and type never change after construction and
/// may be read from any thread. The elements are not guarded: whoever holds the
/// array decides who writes to it (see the callers' rules).
class MultiArray {
public:
    /// Owning array over freshly allocated storage of at least `storageBytes` bytes,
    /// aligned to 64 bytes. `storageBytes` must cover every addressable element.
    /// Throws std::bad_alloc when the memory cannot be obtained and
    /// std::invalid_argument for a negative dimension or too small a block.
    static MultiArrayPtr allocate(std::vector<std::int64_t> shape, DataType type,
                                  std::vector<std::int64_t> strides, std::size_t storageBytes,
                                  bool zeroFill);

    /// Owning, dense, row-major, zero-filled array.
    static MultiArrayPtr make(std::vector<std::int64_t> shape, DataType type);

    /// Array over caller memory. `owner` (may be null) is kept alive as long as the
    /// array lives, for callers whose memory belongs to another object.
    static MultiArrayPtr view(void* data, std::vector<std::int64_t> shape, DataType type,
                              std::vector<std::int64_t> strides, std::shared_ptr<void> owner = nullptr);

    /// Dense row-major strides for a shape ([2, 3, 4] -> [12, 4, 1]).
    static std::vector<std::int64_t> denseStrides(std::span<const std::int64_t> shape);

    ~MultiArray();
    MultiArray(const MultiArray&) = delete;
    MultiArray& operator=(const MultiArray&) = delete;

    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
    DataType dataType() const noexcept { return type_; }
    std::size_t rank() const noexcept { return shape_.size(); }
    /// Number of logical elements (product of the shape; 1 for rank 0).
    std::int64_t count() const noexcept { return count_; }
    /// Bytes of storage behind the array: what was reserved for owning arrays
    /// (a multiple of 64, at least 64), the addressable extent for views.
    std::size_t storageBytes() const noexcept { return storageBytes_; }
    bool ownsStorage() const noexcept { return owned_; }
    /// True when the strides are the dense row-major ones.
    bool isContiguous() const noexcept;

    void* dataPointer() noexcept { return data_; }
    const void* dataPointer() const noexcept { return data_; }

    /// Typed access; throws std::logic_error when T does not match the element type
    /// (std::uint16_t stands for float16).
    template <class T> T* data();
    template <class T> const T* data() const;

    /// Element offset of the element at logical (row-major) position `index`.
    std::int64_t offsetOfLinearIndex(std::int64_t index) const noexcept;

    /// Element at logical position `index` (0 <= index < count()) converted to double.
    double value(std::int64_t index) const noexcept;
    /// Stores `v` converted to the element type (integers truncate toward zero).
    void setValue(std::int64_t index, double v) noexcept;

    /// Writes zero into the whole storage block (padding included).
    void fillZero() noexcept;

    /// "[1, 1024, 188]".
    static std::string shapeString(std::span<const std::int64_t> shape);

private:
    MultiArray(void* data, std::vector<std::int64_t> shape, DataType type, std::vector<std::int64_t> strides,
               std::size_t storageBytes, bool owned, std::shared_ptr<void> owner);
    template <class T> void checkType() const;

    void* data_;
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    DataType type_;
    std::int64_t count_;
    std::size_t storageBytes_;
    bool owned_;
    std::shared_ptr<void> owner_;
};

template <class T> T* MultiArray::data() {
    checkType<T>();
    return static_cast<T*>(data_);
}

template <class T> const T* MultiArray::data() const {
    checkType<T>();
    return static_cast<const T*>(data_);
}

}  // namespace tessarine::ml
