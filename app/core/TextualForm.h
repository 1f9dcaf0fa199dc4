#pragma once

#include <QString>

namespace vesperly {

/// `text` in double quotes as log lines print text payloads: backslash, double
/// quote, NUL, tab, line feed and carriage return are escaped (\\ \" \0 \t \n \r);
/// everything else is kept as is.
QString quotedForLog(const QString& text);

/// The shortest decimal text that reads back as exactly `value`: a fixed form that
/// always keeps a fraction ("0.0", "0.25", "12.0") for magnitudes from 1e-4 up to
/// 2^53, the exponent form otherwise ("1e-05", "1e+16"); "nan", "inf", "-inf".
QString shortestDecimal(double value);

}  // namespace vesperly
