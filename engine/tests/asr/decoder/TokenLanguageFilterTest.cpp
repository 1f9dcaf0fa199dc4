/*
 * Checks how decoder tokens are held to one script. The tests go from the bottom up: first whether
 * a piece fits Latin or Cyrillic, then how the best fitting candidate is picked from top-K ids and
 * logits, then how that pick replaces a decoded token and its confidence. The tables share small
 * vocabularies that mix both scripts, and expected probabilities are computed here by softmax
 * instead of being written as constants.
 */
#include "asr/decoder/TokenLanguageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessarine {
namespace {

using TokenLanguageFilter::Replacement;

// A piece fits a script when none of its characters rule the script out, so pieces without
// letters, the empty one included, fit both. The rows sit on the edges of the ranges: U+024F is
// still Latin while U+0250 is not, and "[_`]{~" holds ASCII characters that border on the letters
// A-Z and a-z.
TEST(TokenLanguageFilterTest, ScriptMembershipIgnoresWordBoundaries) {
    struct Case {
        std::string piece;
        bool latin;
        bool cyrillic;
    };
    const Case cases[] = {
        {"\u2581hello", true, false},
        {"\u2581привет", false, true},
        {"ёЁ", false, true},
        {"café", true, false},               // U+00E9
        {"e\u0301", true, false},            // combining acute accent
        {"\u1EA1", true, false},             // Latin Extended Additional
        {"\u024F", true, false},             // end of Latin Extended-B
        {"\u0250", false, false},            // IPA: just past Latin Extended-B
        {"123 ,.?", true, true},             // digits and punctuation are shared
        {"A", true, false},                  // U+0041 is outside the Cyrillic ranges
        {"[_`]{~", true, true},
        {"αβ", false, false},
        {"中", false, false},
        {"\u2581", true, true},
        {"", true, true},
        {std::string("\xFF", 1), false, false},  // malformed UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::pieceMatchesScript(c.piece, Script::latin), c.latin) << c.piece;
        EXPECT_EQ(TokenLanguageFilter::pieceMatchesScript(c.piece, Script::cyrillic), c.cyrillic) << c.piece;
    }
    EXPECT_TRUE(TokenLanguageFilter::isBoundaryOnly("\u2581\u2581"));
    EXPECT_FALSE(TokenLanguageFilter::isBoundaryOnly("\u2581a"));
}

TEST(TokenLanguageFilterTest, FilterTopKPicksTheBestCandidateInTheScript) {
    const Vocabulary vocabulary{{1, "\u2581мир"}, {2, "\u2581world"}, {3, "\u2581wide"}, {4, "\u2581"},
                                {5, "web"},        {6, "\u2581дом"}};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    // Reference probability, taken over all the logits given, not just those whose token fits the
    // script. Subtracting the maximum keeps exp() from overflowing. For {5, 1, 2} and pick 2 the
    // sum is 1 + e^-4 + e^-3 = 1.068, so the result is 0.0498 / 1.068, about 0.047.
    auto softmax = [](std::vector<float> logits, std::size_t pick) {
        float m = -std::numeric_limits<float>::infinity();
        for (float l : logits) m = std::max(m, l);
        float sum = 0;
        for (float l : logits) sum += std::exp(l - m);
        return std::exp(logits[pick] - m) / sum;
    };
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<float> logits;
        // Empty when no candidate may be used. In the min(ids, logits) row, id 2 is Latin but has
        // no logit, and the two ids that do have one are Cyrillic.
        std::optional<Replacement> expected;
    };
    const Case cases[] = {
        {"highest Latin logit", {1, 2, 3}, {5, 1, 2}, Replacement{3, softmax({5, 1, 2}, 2)}},
        {"earliest on ties", {1, 2, 3}, {5, 2, 2}, Replacement{2, softmax({5, 2, 2}, 1)}},
        {"unknown ids skipped", {99, 1, 5}, {9, 5, 1}, Replacement{5, softmax({9, 5, 1}, 2)}},
        {"boundary-only piece is acceptable", {1, 4}, {2, 1}, Replacement{4, softmax({2, 1}, 1)}},
        {"only the first min(ids, logits) count", {1, 6, 2}, {3, 2}, std::nullopt},
        {"nothing in the script", {1, 6}, {3, 2}, std::nullopt},
        {"no candidates", {}, {}, std::nullopt},
        {"infinite maximum gives probability 0", {1, 2}, {inf, 1}, Replacement{2, 0}},
        {"NaN logit gives probability 0", {2, 3}, {nan, 1}, Replacement{3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = TokenLanguageFilter::filterTopK(c.ids, c.logits, vocabulary, Script::latin);
        // Must be an ASSERT: it ends the test on a mismatch, so the lines below never read an
        // empty expected value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->token, c.expected->token);
        EXPECT_FLOAT_EQ(got->probability, c.expected->probability);
    }
}

TEST(TokenLanguageFilterTest, PreferScriptOnlyActsWithEverythingItNeeds) {
    const Vocabulary vocabulary{{1, "\u2581мир"}, {2, "\u2581world"}, {4, "\u2581"}};
    const Vocabulary empty;
    TdtJointDecision decision{1, 0.9f, 1, std::vector<int>{1, 2}, std::vector<float>{3, 1}};
    // Softmax of {3, 1} at index 1: e^-2 / (1 + e^-2) = 1 / (1 + e^2), about 0.119. This is the
    // confidence of token 2 once it takes the place of token 1.
    const float replaced = 1.0f / (1.0f + std::exp(2.0f));
    struct Case {
        const char* name;
        int token;
        std::optional<Language> language;
        const Vocabulary* vocabulary;
        bool withTopK;
        int expectedToken;
    };
    const Case cases[] = {
        {"replaces a Cyrillic token", 1, Language::german, &vocabulary, true, 2},
        {"blank untouched", 8192, Language::german, &vocabulary, true, 8192},
        {"no language", 1, std::nullopt, &vocabulary, true, 1},
        {"no vocabulary", 1, Language::german, nullptr, true, 1},
        {"empty vocabulary", 1, Language::german, &empty, true, 1},
        {"no top-K", 1, Language::german, &vocabulary, false, 1},
        {"unknown token", 77, Language::german, &vocabulary, true, 77},
        {"boundary-only token", 4, Language::german, &vocabulary, true, 4},
        {"already in the script", 2, Language::german, &vocabulary, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied for each row because the row without top-K clears both lists, which later rows
        // still need.
        TdtJointDecision d = decision;
        if (!c.withTopK) {
            d.topKIds.reset();
            d.topKLogits.reset();
        }
        int token = c.token;
        float confidence = 0.9f;
        // Token and confidence are changed in place. 8192 is passed as the blank id, so the row
        // with that token must come back as it went in.
        TokenLanguageFilter::preferScript(token, confidence, d, 8192, c.language, c.vocabulary);
        EXPECT_EQ(token, c.expectedToken);
        // Both values move together: an untouched token keeps its 0.9, a replaced one takes the
        // probability of its substitute.
        EXPECT_FLOAT_EQ(confidence, token == c.token ? 0.9f : replaced);
    }
}

}  // namespace
}  // namespace tessarine
