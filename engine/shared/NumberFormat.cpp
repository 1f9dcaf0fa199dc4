/*
 * Writes a double as the shortest text that parses back to the same value, choosing plain or
 * exponent notation by its magnitude.
 */
#include "shared/NumberFormat.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace tessarine {

std::string shortestDecimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const double magnitude = std::fabs(value);
    // 0x1p53 is 2^53, about 9.007e15: 1e15 stays in fixed notation, while 1e16 becomes "1e+16".
    const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 0x1p53);
    char buffer[64];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value,
                                      fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (fixed && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace tessarine
