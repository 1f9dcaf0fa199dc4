#pragma once

#include <QStringView>
#include <compare>

namespace vesperly {

/// Orders two version texts the way people read them: each run of ASCII digits
/// counts as one number (so 1.10 comes after 1.9 and 2.0 after 1.99, and leading
/// zeros do not matter), every other character is compared by its UTF-16 code
/// unit (case-sensitive). When one text runs out first, the longer one comes
/// after (1.2.0 after 1.2). Numbers of any length are compared exactly.
std::strong_ordering compareVersions(QStringView lhs, QStringView rhs) noexcept;

}  // namespace vesperly
