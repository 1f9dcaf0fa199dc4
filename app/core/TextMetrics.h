#pragma once

#include <QString>

namespace vesperly {

/// `text` without leading and trailing white space and line breaks: the Unicode
/// White_Space characters (Zs, Zl, Zp, U+0009...U+000D, U+0085). Characters
/// inside the text are kept; nothing is added.
QString trimmedWhitespaceAndNewlines(const QString& text);

/// The number of user-perceived characters (extended grapheme clusters) in
/// `text`: an emoji with skin tone, a flag or a letter with combining marks each
/// counts as one.
int userPerceivedLength(const QString& text);

}  // namespace vesperly
