#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessarine {

enum class Script { latin, cyrillic };

/// An optional hint given to a transcription: the language whose script decoding
/// should prefer.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, polish, czech,
    slovak, slovenian, croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian,
};

/// Every case, in declaration order.
inline constexpr std::array<Language, 18> allLanguages = {
    Language::english, Language::spanish,  Language::french,    Language::german,     Language::italian,
    Language::portuguese, Language::romanian, Language::polish, Language::czech,      Language::slovak,
    Language::slovenian, Language::croatian, Language::bosnian, Language::russian,    Language::ukrainian,
    Language::belarusian, Language::bulgarian, Language::serbian,
};

/// Two-letter code ("en", ..., "sr").
std::string_view rawValue(Language language) noexcept;
/// The case for a two-letter code, or none ("ja" gives none).
std::optional<Language> languageFromRawValue(std::string_view raw) noexcept;
/// The case name ("english").
std::string_view caseName(Language language) noexcept;
Script script(Language language) noexcept;

}  // namespace tessarine
