#include "runtime/kinds/ConformerBlock.h"

namespace tessarine::ml::kinds {

ConformerBlock::ConformerBlock(const ModelWeights& weights, const std::string& prefix, const ConformerShape& s,
                               const dnnl_rt::LinearOptions& options)
    : d_(s.dModel),
      ff1Norm_(LayerNorm::load(weights, prefix + ".ff1_norm", s.dModel, s.layerNormEps)),
      attnNorm_(LayerNorm::load(weights, prefix + ".attn_norm", s.dModel, s.layerNormEps)),
      convNorm_(LayerNorm::load(weights, prefix + ".conv_norm", s.dModel, s.layerNormEps)),
      ff2Norm_(LayerNorm::load(weights, prefix + ".ff2_norm", s.dModel, s.layerNormEps)),
      outNorm_(LayerNorm::load(weights, prefix + ".out_norm", s.dModel, s.layerNormEps)),
      ff1_(weights, prefix + ".ff1", s.dModel, s.ffnDim, options),
      ff2_(weights, prefix + ".ff2", s.dModel, s.ffnDim, options),
      attn_(weights, prefix + ".attn", s.dModel, s.heads, options),
      conv_(weights, prefix + ".conv", s.dModel, s.convKernel, s.batchNormEps, options) {}

void ConformerBlock::forward(float* x, std::int64_t frames, EncoderWorkspace& work, int threads) const {
    const std::int64_t n = frames * d_;
    float* normed = reserveFloats(work.normed, n);
    float* delta = reserveFloats(work.delta, n);
    auto residual = [&](float weight) {
#pragma omp parallel for simd schedule(static) if (n > 262144)
        for (std::int64_t i = 0; i < n; ++i) x[i] += weight * delta[i];
    };
    ff1Norm_.apply(x, normed, frames);
    ff1_.forward(normed, frames, delta, work, threads);
    residual(0.5f);
    attnNorm_.apply(x, normed, frames);
    attn_.forward(normed, frames, delta, work, threads);
    residual(1.0f);
    convNorm_.apply(x, normed, frames);
    conv_.forward(normed, frames, delta, work, threads);
    residual(1.0f);
    ff2Norm_.apply(x, normed, frames);
    ff2_.forward(normed, frames, delta, work, threads);
    residual(0.5f);
    outNorm_.apply(x, x, frames);
}

}  // namespace tessarine::ml::kinds
