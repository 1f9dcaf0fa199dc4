#include "core/TextMetrics.h"

#include <QTextBoundaryFinder>

namespace vesperly {

QString trimmedWhitespaceAndNewlines(const QString& text) {
    // QString::trimmed strips exactly the characters QChar::isSpace accepts, which
    // are the separator categories plus the C0 spaces and U+0085.
    return text.trimmed();
}

int userPerceivedLength(const QString& text) {
    if (text.isEmpty()) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The first boundary is at position 0; every further one closes a cluster.
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

}  // namespace vesperly
