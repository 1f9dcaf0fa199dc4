#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesperly::testing {

/// Word-level alignment counts between a reference and a hypothesis.
struct WordErrors {
    int substitutions = 0;
    int deletions = 0;    ///< reference words missing from the hypothesis
    int insertions = 0;   ///< hypothesis words with no reference word
    int referenceWords = 0;

    [[nodiscard]] int errors() const { return substitutions + deletions + insertions; }
    [[nodiscard]] double rate() const {
        return referenceWords == 0 ? (errors() == 0 ? 0.0 : 1.0)
                                   : static_cast<double>(errors()) / referenceWords;
    }
    WordErrors& operator+=(const WordErrors& other);
};

/// The words of a transcript as they are compared: lower case, letters and
/// apostrophes only, everything else a separator.
std::vector<std::string> comparableWords(std::string_view text);

/// Minimum-edit alignment of the comparable words of both texts.
WordErrors wordErrors(std::string_view reference, std::string_view hypothesis);

}  // namespace vesperly::testing
