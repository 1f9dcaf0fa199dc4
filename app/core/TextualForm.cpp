/*
 * Renders strings as quoted, escaped text and doubles as decimals, the latter through the engine's
 * formatter.
 */
#include "core/TextualForm.h"

#include "shared/NumberFormat.h"

namespace vesperly {

QString quotedForLog(const QString& text) {
    QString out;
    // Room for the two quotes; each escape adds one character more, so a"b grows from 3 to 6.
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

QString shortestDecimal(double value) { return QString::fromStdString(tessarine::shortestDecimal(value)); }

}  // namespace vesperly
