#include "core/VersionComparison.h"

namespace vesperly {

namespace {

bool isDigit(QChar c) noexcept { return c >= u'0' && c <= u'9'; }

/// The digit run starting at `pos`; advances `pos` past it.
QStringView digitRun(QStringView text, qsizetype& pos) noexcept {
    const qsizetype start = pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    return text.sliced(start, pos - start);
}

/// Compares two digit runs as numbers without converting them, so runs longer
/// than any integer type still order correctly.
std::strong_ordering compareNumbers(QStringView a, QStringView b) noexcept {
    while (a.size() > 1 && a.front() == u'0') a = a.sliced(1);
    while (b.size() > 1 && b.front() == u'0') b = b.sliced(1);
    if (a.size() != b.size()) return a.size() <=> b.size();
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i].unicode() <=> b[i].unicode();
    }
    return std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compareVersions(QStringView lhs, QStringView rhs) noexcept {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < lhs.size() && j < rhs.size()) {
        if (isDigit(lhs[i]) && isDigit(rhs[j])) {
            const auto order = compareNumbers(digitRun(lhs, i), digitRun(rhs, j));
            if (order != 0) return order;
            continue;
        }
        if (lhs[i] != rhs[j]) return lhs[i].unicode() <=> rhs[j].unicode();
        ++i;
        ++j;
    }
    return (lhs.size() - i) <=> (rhs.size() - j);
}

}  // namespace vesperly
