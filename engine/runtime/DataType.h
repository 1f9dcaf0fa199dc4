#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::ml {

/// Element type of a multi-dimensional array. The raw values are stable numbers
/// that error messages print ("got 65552"): the high half is the family
/// (0x1 float, 0x2 integer), the low half the width in bits.
enum class DataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
};

/// Bytes per element (2, 4, 8, 4).
std::size_t elementSize(DataType type) noexcept;

/// The raw number of the type, as printed in messages.
inline std::int32_t rawValue(DataType type) noexcept { return static_cast<std::int32_t>(type); }

/// "float16", "float32", "float64", "int32": the names used in model descriptions.
std::string_view dataTypeName(DataType type) noexcept;
std::optional<DataType> dataTypeFromName(std::string_view name) noexcept;

/// IEEE 754 half precision <-> single precision, round to nearest even.
std::uint16_t floatToHalf(float value) noexcept;
float halfToFloat(std::uint16_t bits) noexcept;

}  // namespace tessarine::ml
