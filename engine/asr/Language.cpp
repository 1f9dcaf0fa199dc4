/*
 * Answers questions about a language from one constant table, indexed by enumerator for the
 * forward lookups and searched for the reverse one.
 */
#include "asr/Language.h"

namespace tessarine {

namespace {
struct LanguageInfo {
    std::string_view raw;
    std::string_view name;
    Script script;
};

// Rows must stay in the order of the Language enum, because info() uses the enumerator's value as
// the index: english is row 0 and serbian row 17. A swapped row would still compile but give wrong
// codes and scripts.
constexpr LanguageInfo kInfo[] = {
    {"en", "english", Script::latin},      {"es", "spanish", Script::latin},     {"fr", "french", Script::latin},
    {"de", "german", Script::latin},       {"it", "italian", Script::latin},     {"pt", "portuguese", Script::latin},
    {"ro", "romanian", Script::latin},     {"pl", "polish", Script::latin},      {"cs", "czech", Script::latin},
    {"sk", "slovak", Script::latin},       {"sl", "slovenian", Script::latin},   {"hr", "croatian", Script::latin},
    {"bs", "bosnian", Script::latin},      {"ru", "russian", Script::cyrillic},  {"uk", "ukrainian", Script::cyrillic},
    {"be", "belarusian", Script::cyrillic}, {"bg", "bulgarian", Script::cyrillic}, {"sr", "serbian", Script::cyrillic},
};

const LanguageInfo& info(Language language) { return kInfo[static_cast<int>(language)]; }
}  // namespace

std::string_view rawValue(Language language) noexcept { return info(language).raw; }
std::string_view caseName(Language language) noexcept { return info(language).name; }
Script script(Language language) noexcept { return info(language).script; }

// The match is exact, so "EN" and "en-US" give none.
std::optional<Language> languageFromRawValue(std::string_view raw) noexcept {
    for (Language l : allLanguages) {
        if (info(l).raw == raw) return l;
    }
    return std::nullopt;
}

}  // namespace tessarine
