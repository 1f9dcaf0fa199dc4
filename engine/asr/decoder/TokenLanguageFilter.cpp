/*
 * Swaps a token written in the wrong script for the strongest candidate in the hinted one.
 * preferScript first rules out the cases where nothing should change, then tests the token's piece
 * with pieceMatchesScript, and only on a mismatch has filterTopK rank the candidates by the same
 * test. No state is kept between calls.
 */
#include "asr/decoder/TokenLanguageFilter.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "shared/Utf8.h"

namespace tessarine::TokenLanguageFilter {

namespace {

constexpr char32_t kWordBoundary = U'\u2581';
// Digits and common punctuation pass for both scripts, but the Cyrillic ranges leave out the ASCII
// letters: 'A' (0x41) falls in the gap between 0x40 and 0x5B.
bool inScript(char32_t c, Script script) noexcept {
    switch (script) {
        case Script::latin:
            return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
                   (c >= 0x1E00 && c <= 0x1EFF);
        case Script::cyrillic:
            return (c >= 0x20 && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F) ||
                   (c >= 0x400 && c <= 0x4FF);
    }
    return false;
}

const std::string* pieceOf(const Vocabulary& vocabulary, int id) {
    auto it = vocabulary.find(id);
    return it == vocabulary.end() ? nullptr : &it->second;
}

}  // namespace

bool pieceMatchesScript(std::string_view piece, Script script) noexcept {
    // nextScalar moves `pos` forward, which is why the loop has no step of its own. An empty piece
    // matches every script.
    for (std::size_t pos = 0; pos < piece.size();) {
        const char32_t c = Utf8::nextScalar(piece, pos);
        if (c != kWordBoundary && !inScript(c, script)) return false;
    }
    return true;
}

bool isBoundaryOnly(std::string_view piece) noexcept {
    for (std::size_t pos = 0; pos < piece.size();) {
        if (Utf8::nextScalar(piece, pos) != kWordBoundary) return false;
    }
    return true;
}

std::optional<Replacement> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                      const Vocabulary& vocabulary, Script preferredScript) {
    const std::size_t m = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m; ++i) {
        const std::string* piece = pieceOf(vocabulary, topKIds[i]);
        if (piece == nullptr || !pieceMatchesScript(*piece, preferredScript)) continue;
        const float logit = topKLogits[i];
        const float bestLogit = best ? topKLogits[*best] : 0.0f;
        // Comparisons with NaN are false, so a leading NaN needs the last clause to be displaced:
        // logits {NaN, 1, 1} select index 1, and the strict > keeps it there.
        if (!best || logit > bestLogit || (std::isnan(bestLogit) && !std::isnan(logit))) best = i;
    }
    if (!best) return std::nullopt;

    // A NaN anywhere makes the sum NaN, which is "not positive" below.
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < m; ++i) maximum = std::max(maximum, topKLogits[i]);
    float probability = 0.0f;
    if (std::isfinite(maximum)) {
        float sum = 0.0f;
        // The sum covers all considered candidates, including those in other scripts. Subtracting
        // the maximum keeps every exponent at or below 0, so nothing overflows: for logits {2, 1}
        // with the second chosen, 0.368 / 1.368 gives about 0.27.
        for (std::size_t i = 0; i < m; ++i) sum += std::exp(topKLogits[i] - maximum);
        if (sum > 0.0f) probability = std::min(1.0f, std::exp(topKLogits[*best] - maximum) / sum);
    }
    return Replacement{topKIds[*best], probability};
}

void preferScript(int& token, float& confidence, const TdtJointDecision& decision, int blankId,
                  std::optional<Language> language, const Vocabulary* vocabulary) {
    if (token == blankId || !language || vocabulary == nullptr || !decision.topKIds || !decision.topKLogits) return;
    if (decision.topKIds->empty() || vocabulary->empty()) return;
    const std::string* piece = pieceOf(*vocabulary, token);
    if (piece == nullptr || isBoundaryOnly(*piece)) return;
    const Script preferred = script(*language);
    if (pieceMatchesScript(*piece, preferred)) return;
    // With no qualifying candidate the original token and confidence stand. The decision's
    // duration class is not changed by a replacement.
    if (auto replacement = filterTopK(*decision.topKIds, *decision.topKLogits, *vocabulary, preferred)) {
        token = replacement->token;
        confidence = confidenceFromProbability(replacement->probability);
    }
}

}  // namespace tessarine::TokenLanguageFilter
