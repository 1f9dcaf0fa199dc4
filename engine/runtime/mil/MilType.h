#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::ml::mil {

/// Element types of ML-program values, named as the program text names them
/// ("fp16", "int32", "uint4", ...).
enum class DType : std::uint8_t {
    boolean,
    string,
    fp16,
    fp32,
    fp64,
    bf16,
    fp8e4m3fn,
    fp8e5m2,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

/// "bool", "string", "fp16", ... as written in program text.
std::string_view dtypeName(DType type) noexcept;
std::optional<DType> dtypeFromName(std::string_view name) noexcept;
/// Bits per element (0 for string).
int dtypeBits(DType type) noexcept;
bool isFloat(DType type) noexcept;
/// Integer types (signed and unsigned, sub-byte ones included; not bool).
bool isInteger(DType type) noexcept;
bool isSignedInteger(DType type) noexcept;

/// One dimension of a tensor type: a size, or unknown (`?` or a symbol in the text).
struct Dim {
    std::int64_t size = -1;
    std::string symbol;  // the symbol's name when the text gave one

    bool known() const noexcept { return size >= 0; }
    bool operator==(const Dim& other) const noexcept { return size == other.size && symbol == other.symbol; }
};

/// The type of a value: a tensor (a rank-0 tensor is a scalar), a list, a tuple,
/// a dictionary or a state. A plain value.
struct ValueType {
    enum class Kind : std::uint8_t { tensor, list, tuple, dict, state };

    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;  // tensors
    std::vector<Dim> dims;      // tensors: one per axis, empty for a scalar
    std::vector<ValueType> elements;  // list: {element}; tuple: items; dict: {key, value}; state: {wrapped}
    Dim length;                       // lists

    static ValueType tensor(DType dtype, std::vector<Dim> dims);
    static ValueType scalar(DType dtype) { return tensor(dtype, {}); }

    bool isTensor() const noexcept { return kind == Kind::tensor; }
    bool isScalar() const noexcept { return kind == Kind::tensor && dims.empty(); }
    std::size_t rank() const noexcept { return dims.size(); }
    /// True when every dimension is known.
    bool isStatic() const noexcept;
    /// Product of the dimensions (1 for a scalar); -1 when one is unknown or it overflows.
    std::int64_t elementCount() const noexcept;
    /// The known sizes, -1 for unknown dimensions.
    std::vector<std::int64_t> shape() const;
    /// "tensor<fp16, [1, 640, ?]>", "int32", "dict<string, string>".
    std::string toString() const;
};

}  // namespace tessarine::ml::mil
