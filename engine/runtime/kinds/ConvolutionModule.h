#pragma once

#include <cstdint>
#include <string>

#include "runtime/ModelWeights.h"
#include "runtime/dnnl/Convolution.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/kinds/EncoderWorkspace.h"

namespace tessarine::ml::kinds {

/// pointwise (d -> 2d) -> GLU -> depthwise (kernel k, batch norm folded in) -> SiLU
/// -> pointwise (d -> d) over the frames it is given (zero beyond both ends).
///
/// Thread safety: immutable after loading; `forward` may run concurrently.
class ConvolutionModule {
public:
    ConvolutionModule(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                      std::int64_t kernel, float batchNormEps, const dnnl_rt::LinearOptions& options);

    /// out [frames, d] from x [frames, d].
    void forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work, int threads) const;

private:
    std::int64_t d_;
    dnnl_rt::Linear pointwise1_, pointwise2_;
    dnnl_rt::Convolution depthwise_;
};

/// x -> linear2(SiLU(linear1(x))).
///
/// Thread safety: immutable after loading; `forward` may run concurrently.
class FeedForward {
public:
    FeedForward(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel, std::int64_t hidden,
                const dnnl_rt::LinearOptions& options);
    /// out [frames, d] from x [frames, d].
    void forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work, int threads) const;

private:
    std::int64_t hidden_;
    dnnl_rt::Linear linear1_, linear2_;
};

}  // namespace tessarine::ml::kinds
