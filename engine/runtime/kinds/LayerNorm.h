#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ModelWeights.h"

namespace tessarine::ml::kinds {

/// Layer normalisation over the last axis: y = (x − mean) / sqrt(var + eps) · γ + β
/// (biased variance). Thread safety: immutable; apply from any thread.
class LayerNorm {
public:
    LayerNorm() = default;
    /// Reads "<prefix>.weight" and "<prefix>.bias", both [width].
    static LayerNorm load(const ModelWeights& weights, const std::string& prefix, std::int64_t width, float eps);

    /// y[r] = norm(x[r]) for `rows` dense rows of `width`; x and y may be the same.
    void apply(const float* x, float* y, std::int64_t rows) const noexcept;

    /// x[r] += weight · delta[r], then y[r] = norm(x[r]), row by row (one pass
    /// over memory for a residual connection and the norm after it); y may be x.
    void addThenApply(float* x, const float* delta, float weight, float* y, std::int64_t rows) const noexcept;

private:
    std::vector<float> gamma_, beta_;
    std::int64_t width_ = 0;
    float eps_ = 1e-5f;
};

}  // namespace tessarine::ml::kinds
