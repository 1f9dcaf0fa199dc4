#pragma once

#include <cstdint>
#include <string>

#include "runtime/ModelWeights.h"
#include "runtime/kinds/ConvolutionModule.h"
#include "runtime/kinds/EncoderWorkspace.h"
#include "runtime/kinds/LayerNorm.h"
#include "runtime/kinds/RelPositionAttention.h"

namespace tessarine::ml::kinds {

struct ConformerShape {
    std::int64_t dModel = 0;
    std::int64_t heads = 0;
    std::int64_t ffnDim = 0;
    std::int64_t convKernel = 0;
    float layerNormEps = 1e-5f;
    float batchNormEps = 1e-5f;
};

/// x += ½·FFN(LN x); x += MHSA(LN x); x += Conv(LN x); x += ½·FFN(LN x); x = LN x.
///
/// Thread safety: immutable after loading apart from thread-safe caches;
/// `forward` may run concurrently (each call with its own workspace).
class ConformerBlock {
public:
    ConformerBlock(const ModelWeights& weights, const std::string& prefix, const ConformerShape& shape,
                   const dnnl_rt::LinearOptions& options);

    /// Updates x [frames, d] in place.
    void forward(float* x, std::int64_t frames, EncoderWorkspace& work, int threads) const;

private:
    std::int64_t d_;
    LayerNorm ff1Norm_, attnNorm_, convNorm_, ff2Norm_, outNorm_;
    FeedForward ff1_, ff2_;
    RelPositionAttention attn_;
    ConvolutionModule conv_;
};

}  // namespace tessarine::ml::kinds
