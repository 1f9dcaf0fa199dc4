#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ModelWeights.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/dnnl/MatmulCache.h"

namespace tessarine::ml::kinds {

/// Sinusoidal encodings of the relative positions T−1, ..., −(T−1): [2T−1, d]
/// (column 2m = sin(p·w_m), 2m+1 = cos(p·w_m), w_m = 10000^(−2m/d)).
std::vector<float> relativePositions(std::int64_t frames, std::int64_t dModel);

/// Multi-head self-attention with relative positions:
/// score(i, j) = ((q_i + u)·k_j + (q_i + v)·p(i − j)) / sqrt(d_k), p = linear_pos(pe).
/// Every frame it is given is attended to; callers pass only valid frames.
///
/// Thread safety: immutable after loading; `forward` may run concurrently.
class RelPositionAttention {
public:
    RelPositionAttention(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                         std::int64_t heads);

    /// out [frames, d] = attention(x [frames, d]); `positions` is relativePositions(frames, d).
    void forward(const float* x, std::int64_t frames, const float* positions, float* out, int threads) const;

private:
    std::int64_t d_, heads_, dk_;
    dnnl_rt::Linear qkv_;   // q, k and v stacked: [3d, d]
    dnnl_rt::Linear out_;
    dnnl_rt::Linear pos_;
    std::vector<float> biasU_, biasV_;   // [heads · d_k]
    dnnl_rt::MatmulCache products_;
};

}  // namespace tessarine::ml::kinds
