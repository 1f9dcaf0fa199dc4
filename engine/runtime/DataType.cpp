/*
 * Gives array element types their byte sizes and names, finds a type by name, and converts between
 * single and half precision. The conversions work on the bit patterns with integer shifts and
 * masks, taking infinities and NaNs, subnormals and normal numbers in separate branches.
 */
#include "runtime/DataType.h"

#include <bit>
#include <cstring>

namespace tessarine::ml {

std::size_t elementSize(DataType type) noexcept {
    switch (type) {
        case DataType::float16: return 2;
        case DataType::float64: return 8;
        case DataType::float32:
        case DataType::int32: return 4;
    }
    return 4;
}

std::string_view dataTypeName(DataType type) noexcept {
    switch (type) {
        case DataType::float16: return "float16";
        case DataType::float32: return "float32";
        case DataType::float64: return "float64";
        case DataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<DataType> dataTypeFromName(std::string_view name) noexcept {
    // Compares against dataTypeName itself, so both directions share one spelling. A new type has
    // to be added to this list too.
    for (DataType t : {DataType::float16, DataType::float32, DataType::float64, DataType::int32}) {
        if (dataTypeName(t) == name) return t;
    }
    return std::nullopt;
}

std::uint16_t floatToHalf(float value) noexcept {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // inf or NaN
        // A NaN keeps its sign but loses its payload; the 0x200 bit keeps the mantissa nonzero,
        // without which it would read as infinity.
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
    }
    // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536; the tie rounds up.
    if (absx >= 0x477ff000u) {  // rounds to beyond the largest half: infinity
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    }
    if (absx < 0x38800000u) {  // subnormal half (or zero)
        // Shift the significand (with its implicit bit) into place and round to nearest even.
        if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
        const std::uint32_t exponent = absx >> 23;
        const std::uint32_t mantissa = (absx & 0x7fffffu) | 0x800000u;
        // For 2^-24 the exponent field is 103, so the shift is 23 and the result is 1, the
        // smallest subnormal.
        const std::uint32_t shift = 126 - exponent;  // 14..24
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    // Normal: rebias exponent, round mantissa from 23 to 10 bits.
    std::uint32_t result = ((absx >> 13) - (112u << 10));
    const std::uint32_t remainder = absx & 0x1fffu;
    // A carry out of the mantissa correctly raises the exponent: 0x3fff plus one is 0x4000, which
    // is 2.0.
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
    return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t bits) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t out;
    if (exponent == 0) {
        if (mantissa == 0) {
            out = sign;
        } else {  // subnormal: normalise
            // 113 is the single-precision exponent field of 2^-14. Input 0x0001 takes ten shifts,
            // leaving 103, which is 2^-24.
            std::uint32_t e = 113;
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --e;
            }
            mantissa &= 0x3ffu;
            out = sign | (e << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        out = sign | 0x7f800000u | (mantissa << 13);
    } else {
        // 112 is the difference between the exponent biases, 127 and 15.
        out = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(out);
}

}  // namespace tessarine::ml
