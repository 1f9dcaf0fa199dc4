#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tessarine {

/// One evaluation of the joint model: the best token, its probability, the
/// duration class, and optionally the top-K candidates (present as a pair).
struct TdtJointDecision {
    int token = 0;
    float probability = 0;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;

    bool operator==(const TdtJointDecision&) const = default;
};

/// A joint probability as a token confidence: 0 when it is not finite,
/// otherwise the probability limited to 0...1.
inline float confidenceFromProbability(float probability) noexcept {
    if (!std::isfinite(probability)) return 0.0f;
    return std::max(0.0f, std::min(probability, 1.0f));
}

}  // namespace tessarine
