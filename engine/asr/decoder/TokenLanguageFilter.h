#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "asr/Language.h"
#include "asr/Vocabulary.h"
#include "asr/decoder/TdtJointDecision.h"

namespace tessarine {

/// Steers greedy decoding towards the script of a language hint: a token whose
/// piece is written in another script is replaced by the best top-K candidate
/// that is written in the hinted one.
///
/// Pieces are compared after removing every word-boundary mark U+2581. Latin
/// accepts U+0020–U+007F, U+00A0–U+024F, U+0300–U+036F and U+1E00–U+1EFF;
/// Cyrillic U+0020–U+0040, U+005B–U+0060, U+007B–U+007F and U+0400–U+04FF.
/// Malformed UTF-8 belongs to no script.
///
/// Thread safety: stateless functions; call from any thread.
namespace TokenLanguageFilter {

/// True when every scalar of `piece` other than U+2581 belongs to `script`
/// (so also when there is none).
bool pieceMatchesScript(std::string_view piece, Script script) noexcept;

/// True when `piece` holds nothing but word-boundary marks.
bool isBoundaryOnly(std::string_view piece) noexcept;

struct Replacement {
    int token = 0;
    /// Softmax probability of the token over the considered logits, at most 1;
    /// 0 when the largest logit is not finite or the sum is not positive.
    float probability = 0;

    bool operator==(const Replacement&) const = default;
};

/// Over the first min(ids, logits) candidates, skipping ids without a piece and
/// pieces written (after removing U+2581) in another script, the one with the
/// highest logit (the earliest on ties; a NaN logit never beats a number).
/// None when no candidate qualifies.
std::optional<Replacement> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                      const Vocabulary& vocabulary, Script preferredScript);

/// The decoder's rule for one joint decision: when `token` is not blank, a
/// language, a non-empty vocabulary and a non-empty top-K pair are given, and
/// the token's piece is in the vocabulary, not just boundary marks, and written
/// in another script, replaces `token` and `confidence` by filterTopK's choice
/// (the confidence clamped like any probability). Otherwise leaves both alone.
void preferScript(int& token, float& confidence, const TdtJointDecision& decision, int blankId,
                  std::optional<Language> language, const Vocabulary* vocabulary);

}  // namespace TokenLanguageFilter

}  // namespace tessarine
