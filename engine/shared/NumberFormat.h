#pragma once

#include <string>

namespace tessarine {

/// The shortest decimal text that reads back as `value`, with ".0" on integral
/// values: 48000 -> "48000.0", 1.0/3 -> "0.3333333333333333", 0.5 -> "0.5".
/// Very large or small magnitudes use exponent notation ("1e-05"); NaN and
/// infinities read "nan", "inf", "-inf". The form log lines print rates and ratios in.
std::string shortestDecimal(double value);

}  // namespace tessarine
