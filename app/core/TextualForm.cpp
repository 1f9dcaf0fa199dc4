#include "core/TextualForm.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vesperly {

QString quotedForLog(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'\\': out += u"\\\\"; break;
            case u'"': out += u"\\\""; break;
            case u'\0': out += u"\\0"; break;
            case u'\t': out += u"\\t"; break;
            case u'\n': out += u"\\n"; break;
            case u'\r': out += u"\\r"; break;
            default: out += c;
        }
    }
    out += u'"';
    return out;
}

QString shortestDecimal(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");

    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 0x1p53);
    char buffer[64];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value,
                                      fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
    QString text = QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size()));
    // Integral values keep one fractional digit so they read as floating-point numbers.
    if (fixed && digits.find('.') == std::string_view::npos) text += QStringLiteral(".0");
    return text;
}

}  // namespace vesperly
