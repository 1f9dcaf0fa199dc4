#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/ModelWeights.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/dnnl/MatmulCache.h"
#include "runtime/kinds/EncoderWorkspace.h"

namespace tessarine::ml::kinds {

/// Sinusoidal encodings of the relative positions T−1, ..., −(T−1): [2T−1, d]
/// (column 2m = sin(p·w_m), 2m+1 = cos(p·w_m), w_m = 10000^(−2m/d)).
std::vector<float> relativePositions(std::int64_t frames, std::int64_t dModel);

/// linear_pos applied to the sinusoidal encodings. It depends on the relative
/// position only, so it is computed once per position and kept: in chunks of a
/// fixed set of positions, so a position's row is the same whatever input length
/// first asked for it (a prediction's result never depends on earlier ones).
///
/// Thread safety: `rows` may run on many threads at once; growing the table is
/// serialised, readers keep the table they got alive.
class PositionProjection {
public:
    struct Table {
        std::int64_t reach = 0;       // positions −reach ... reach−1
        // Row i holds position reach−1−i: as float32 [2·reach, d], or (when made
        // for bfloat16 heads, and then only so) rounded to bfloat16, head-major
        // [heads, 2·reach, d_k].
        std::vector<float> values;
        std::vector<std::uint16_t> bfloat16;
    };

    PositionProjection() = default;
    /// `bfloat16Heads` > 0: tables hold their values rounded to bfloat16, in that
    /// many heads, instead of float32.
    PositionProjection(dnnl_rt::Linear projection, std::int64_t bfloat16Heads);

    /// The table holding positions frames−1, ..., −(frames−1); they start at row
    /// `firstRow` and run for 2·frames−1 rows of d values. The returned table stays
    /// valid while it is held.
    std::shared_ptr<const Table> rows(std::int64_t frames, std::int64_t& firstRow, int threads) const;

    static constexpr std::int64_t kChunk = 64;

private:
    std::shared_ptr<const Table> grow(std::int64_t reach, int threads) const;

    dnnl_rt::Linear projection_;
    std::int64_t bfloat16Heads_ = 0;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Table> table_;
};

/// Multi-head self-attention with relative positions:
/// score(i, j) = ((q_i + u)·k_j + (q_i + v)·p(i − j)) / sqrt(d_k), p = linear_pos(pe).
/// Every frame it is given is attended to; callers pass only valid frames.
///
/// The per-head products run over head-major copies of q, k and v. They take
/// bfloat16 operands (float32 accumulation, scores and softmax in float32) where
/// the CPU multiplies bfloat16 natively and the maps around them already compute
/// in bfloat16 or 8-bit integers; float32 otherwise.
///
/// Thread safety: immutable after loading apart from its thread-safe caches;
/// `forward` may run concurrently.
class RelPositionAttention {
public:
    RelPositionAttention(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                         std::int64_t heads, const dnnl_rt::LinearOptions& options);

    /// out [frames, d] = attention(x [frames, d]).
    void forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work, int threads) const;

private:
    // The first projected position of the first head, and the (head, feature,
    // position) strides of its transposed view.
    template <class Element>
    struct Positions {
        const Element* first;
        std::array<std::int64_t, 3> strides;
    };
    template <class Element>
    void products(const float* qkv, std::int64_t frames, const Positions<Element>& positions, Element* heads,
                  Element* weights, EncoderWorkspace& work) const;

    std::int64_t d_, heads_, dk_;
    bool bfloat16_ = false;
    dnnl_rt::Linear qkv_;   // q, k and v stacked: [3d, d]
    dnnl_rt::Linear out_;
    std::unique_ptr<PositionProjection> positions_;
    std::vector<float> biasU_, biasV_;   // [heads · d_k]
    dnnl_rt::MatmulCache products_;
};

}  // namespace tessarine::ml::kinds
