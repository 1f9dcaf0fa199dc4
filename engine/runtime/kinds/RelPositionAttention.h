#pragma once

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
    PositionProjection() = default;
    explicit PositionProjection(dnnl_rt::Linear projection);

    /// The projections of positions frames−1, ..., −(frames−1) as [2·frames−1, d]
    /// rows; the returned owner keeps them valid.
    std::shared_ptr<const std::vector<float>> rows(std::int64_t frames, const float*& first, int threads) const;

    static constexpr std::int64_t kChunk = 64;

private:
    struct Table {
        std::int64_t reach = 0;       // positions −reach ... reach−1
        std::vector<float> values;    // row i holds position reach−1−i
    };
    std::shared_ptr<const Table> grow(std::int64_t reach, int threads) const;

    dnnl_rt::Linear projection_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Table> table_;
};

/// Multi-head self-attention with relative positions:
/// score(i, j) = ((q_i + u)·k_j + (q_i + v)·p(i − j)) / sqrt(d_k), p = linear_pos(pe).
/// Every frame it is given is attended to; callers pass only valid frames.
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
    std::int64_t d_, heads_, dk_;
    dnnl_rt::Linear qkv_;   // q, k and v stacked: [3d, d]
    dnnl_rt::Linear out_;
    std::unique_ptr<PositionProjection> positions_;
    std::vector<float> biasU_, biasV_;   // [heads · d_k]
    dnnl_rt::MatmulCache products_;
};

}  // namespace tessarine::ml::kinds
