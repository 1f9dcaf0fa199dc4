#pragma once

#include <optional>
#include <vector>

#include "asr/decoder/TdtDecoderState.h"

namespace tessarine {

/// What one decoder call returns. A plain value; the four token lists always
/// have equal length and are in emission order.
struct TdtHypothesis {
    /// Sum of the confidences of the recorded tokens.
    float score = 0;
    std::vector<int> tokenIds;
    /// The state record after the last decoder run (its arrays are the caller's).
    std::optional<TdtDecoderState> decoderState;
    /// Global encoder frame at which each recorded token was emitted.
    std::vector<int> timestamps;
    /// Duration in frames used to advance after each recorded token.
    std::vector<int> tokenDurations;
    /// Confidence 0...1 of each recorded token.
    std::vector<float> tokenConfidences;
    /// The last non-blank token fed to the prediction network in this call,
    /// whether or not it was recorded; none if there was none.
    std::optional<int> lastToken;

    bool isEmpty() const noexcept { return tokenIds.empty(); }
};

}  // namespace tessarine
