#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/mil/MilType.h"

namespace tessarine::ml::mil {

/// Ranks up to this many axes are supported (the operation set goes to 5).
inline constexpr std::size_t kMaxRank = 8;

/// The dimensions of a run-time tensor, held inline so that running a program
/// does not allocate for shapes.
class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<std::int64_t> dims);
    explicit Shape(std::span<const std::int64_t> dims);

    std::size_t rank() const noexcept { return rank_; }
    std::int64_t operator[](std::size_t axis) const noexcept { return dims_[axis]; }
    std::int64_t& operator[](std::size_t axis) noexcept { return dims_[axis]; }
    std::int64_t count() const noexcept;
    std::span<const std::int64_t> dims() const noexcept { return {dims_.data(), rank_}; }
    std::vector<std::int64_t> vector() const { return {dims_.begin(), dims_.begin() + static_cast<std::ptrdiff_t>(rank_)}; }
    void push(std::int64_t dim);
    void resize(std::size_t rank, std::int64_t fill = 1);
    bool operator==(const Shape& other) const noexcept;
    bool operator!=(const Shape& other) const noexcept { return !(*this == other); }
    /// "[1, 640, 1]".
    std::string toString() const;

private:
    std::array<std::int64_t, kMaxRank> dims_{};
    std::size_t rank_ = 0;
};

/// How elements are held while a program runs: every floating-point type as
/// float32 (fp16 and bf16 values are exact in it; fp64 is narrowed) and every
/// integer type and bool as int32.
enum class Storage : std::uint8_t { f32, i32 };

Storage storageOf(DType type) noexcept;

/// A dense row-major tensor at run time: a view over memory owned elsewhere (a
/// workspace, a constant).
struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    void* data = nullptr;

    Storage storage() const noexcept { return storageOf(dtype); }
    std::int64_t count() const noexcept { return shape.count(); }
    float* f32() const noexcept { return static_cast<float*>(data); }
    std::int32_t* i32() const noexcept { return static_cast<std::int32_t*>(data); }
    /// Element i as double, whatever the storage.
    double at(std::int64_t i) const noexcept {
        return storage() == Storage::f32 ? static_cast<double>(f32()[i]) : static_cast<double>(i32()[i]);
    }
};

/// Bytes a dense tensor of `count` elements of `type` takes at run time.
inline std::size_t storageBytes(DType type, std::int64_t count) noexcept {
    (void)type;
    return static_cast<std::size_t>(count) * 4;
}

/// Dense row-major strides of a shape, in elements.
std::array<std::int64_t, kMaxRank> denseStrides(const Shape& shape) noexcept;

}  // namespace tessarine::ml::mil
