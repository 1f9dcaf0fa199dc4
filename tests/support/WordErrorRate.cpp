/*
 * Scores a transcript against a reference. Both texts are reduced to lower-case words, a table of
 * edit costs is filled from the empty prefixes upwards, and a walk back from its last cell sorts
 * the edits on one cheapest path into substitutions, deletions and insertions. Adding up results
 * sums the reference words too, so a combined rate weighs each text by its length.
 */
#include "WordErrorRate.h"

#include <algorithm>
#include <cctype>

namespace vesperly::testing {

WordErrors& WordErrors::operator+=(const WordErrors& other) {
    substitutions += other.substitutions;
    deletions += other.deletions;
    insertions += other.insertions;
    referenceWords += other.referenceWords;
    return *this;
}

std::vector<std::string> comparableWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (std::isalpha(c) != 0 || c == '\'') {
            current.push_back(static_cast<char>(std::tolower(c)));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string holds an unspecified value, so it is emptied before the next
            // word starts.
            current.clear();
        }
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

WordErrors wordErrors(std::string_view reference, std::string_view hypothesis) {
    const auto ref = comparableWords(reference);
    const auto hyp = comparableWords(hypothesis);
    // cost[i][j]: edits turning ref[0..i) into hyp[0..j); ties prefer
    // substitutions so counts match the usual scoring.
    const size_t n = ref.size();
    const size_t m = hyp.size();
    std::vector<std::vector<int>> cost(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = 0; i <= n; ++i) cost[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) cost[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const int diagonal = cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
            cost[i][j] = std::min({diagonal, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
        }
    }
    WordErrors e;
    e.referenceWords = static_cast<int>(n);
    size_t i = n;
    size_t j = m;
    while (i > 0 || j > 0) {
        // For "a b" against "b", cost[2][1] is 1 and equals cost[1][0] plus 0, so the two b's
        // match; at i = 1, j = 0 one deletion is left.
        if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
            if (ref[i - 1] != hyp[j - 1]) ++e.substitutions;
            --i;
            --j;
        } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
            ++e.deletions;
            --i;
        } else {
            // j is above 0 here: at j = 0 the cost is i, one more than in the row above, so the
            // deletion branch takes that case.
            ++e.insertions;
            --j;
        }
    }
    return e;
}

}  // namespace vesperly::testing
