#pragma once

#include <cstddef>
#include <string_view>

namespace tessarine::Utf8 {

/// The replacement scalar returned for malformed input.
inline constexpr char32_t replacementCharacter = U'\uFFFD';

/// Decodes the scalar starting at byte `pos` of `text` (pos < size) and moves
/// `pos` past it. Malformed or truncated sequences, overlong forms and
/// surrogates yield U+FFFD and advance one byte, so every byte is consumed.
char32_t nextScalar(std::string_view text, std::size_t& pos) noexcept;

/// True for the white-space and line-break scalars: U+0009–U+000D, U+0020,
/// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhitespaceOrNewline(char32_t scalar) noexcept;

}  // namespace tessarine::Utf8
