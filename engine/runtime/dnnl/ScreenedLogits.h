#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/Quantization.h"

namespace tessarine::ml::dnnl_rt {

/// The largest logit of an 8-bit output layer with many rows (a joint's
/// vocabulary), found without reading most of the 8-bit weights, and equal to
/// what the full 8-bit product (Int8MatrixVector) gives: same row, same value,
/// bit for bit.
///
/// A 4-bit copy of the weights (each 8-bit row rounded to 15 levels of a step of
/// its own) gives every row an approximate logit and a margin of kMarginSigmas
/// standard deviations of its rounding residual's effect, estimated from the
/// residuals of the row and the spread of this input. Every row whose margin
/// reaches the best lower bound of all rows is recomputed from the 8-bit weights
/// in the same integer arithmetic and float rounding as the full product, and
/// the largest recomputed row is the answer. A row is skipped wrongly only when
/// its residual's effect exceeds its margin, which needs the input to line up
/// with that row's rounding residuals far beyond chance: the margin is a
/// statistical bound, not a worst case (which would be about 25× wider and
/// skip nothing). The golden tests check every decision against the full product.
///
/// Half the bytes per step of the full product are read, which is what a step
/// over a large vocabulary costs; the recomputed rows are usually a few percent.
///
/// Thread safety: immutable after construction; `forward` may run on many
/// threads at once and does not allocate.
class ScreenedLogits {
public:
    static constexpr double kMarginSigmas = 6.0;
    /// How far the best row's probability (1 / Σ exp(y − y[best])) may be from
    /// the full product's before more rows are computed in full.
    static constexpr double kProbabilityTolerance = 1e-4;
    /// The rows computed in full when the tolerance is not met: those whose
    /// upper bound is within this many logits of the best.
    static constexpr float kProbabilityWindow = 9.0f;

    ScreenedLogits() = default;
    /// The first `screened` rows are screened; the rows after them (a joint's
    /// durations) are always computed in full. `bias` may be empty or hold one
    /// value per row. Inputs longer than Int8MatrixVector::kMaxInputs are not
    /// taken (the caller keeps the full product for them).
    ScreenedLogits(const Int8Rows& weights, std::vector<float> bias, std::int64_t screened);

    struct Result {
        std::int64_t best = 0;        ///< largest of the screened rows (the first on ties)
        std::int64_t recomputed = 0;  ///< screened rows computed from the 8-bit weights
        double sumExp = 1;            ///< Σ exp(y − y[best]) over the screened rows
    };

    /// Working memory of one call at a time, made once per caller.
    struct Scratch {
        explicit Scratch(std::int64_t screenedRows);
        std::vector<float> margins;
        std::vector<std::int32_t> candidates;
    };

    /// Writes y[0..outFeatures()): the full 8-bit product for `best`, for every
    /// recomputed row and for the rows after the screened ones; the approximation
    /// for the other rows, each of which lies below y[best] by more than its
    /// margin. `sumExp` is within kProbabilityTolerance of the full product's
    /// as a probability (1 / sumExp): when the approximate rows leave it less
    /// certain, the rows near the best are computed in full too. `scratch` must
    /// have been made for screenedRows(). `threads` > 1
    /// splits the approximate pass.
    Result forward(const float* x, float* y, Scratch& scratch, int threads) const noexcept;

    std::int64_t outFeatures() const noexcept { return out_; }
    std::int64_t inFeatures() const noexcept { return in_; }
    std::int64_t screenedRows() const noexcept { return screened_; }

private:
    float exactLogit(const std::uint8_t* q, const ActivationQuantization& params, std::int64_t row) const noexcept;

    std::int64_t out_ = 0, in_ = 0, screened_ = 0;
    std::int64_t rowBytes_ = 0;                // 8-bit row length, padded to 64
    std::int64_t groups_ = 0, blocks_ = 0;     // input quadruples; 32-row blocks of the 4-bit copy
    std::shared_ptr<std::int8_t> rows_;        // out × rowBytes 8-bit values, row-major
    std::shared_ptr<std::int8_t> nibbles_;     // blocks × groups × 64 bytes of 4-bit values (see the .cpp)
    std::vector<float> scales_, bias_;         // of the 8-bit rows
    std::vector<std::int32_t> rowSums_;        // Σ 8-bit values of a row
    std::vector<std::int32_t> nibbleSums_;     // Σ 4-bit values of a row
    std::vector<float> stepScale_;             // scale · step: 4-bit sum → logit (before the input's scale)
    std::vector<float> residualMean_;          // scale · mean residual, per unit of Σ centred input
    std::vector<float> residualSpread_;        // kMarginSigmas · scale · residual deviation, per unit of |centred input|
};

}  // namespace tessarine::ml::dnnl_rt
