#include "runtime/kinds/ConformerBlock.h"

#include <vector>

namespace tessarine::ml::kinds {

ConformerBlock::ConformerBlock(const ModelWeights& weights, const std::string& prefix, const ConformerShape& s)
    : d_(s.dModel),
      ff1Norm_(LayerNorm::load(weights, prefix + ".ff1_norm", s.dModel, s.layerNormEps)),
      attnNorm_(LayerNorm::load(weights, prefix + ".attn_norm", s.dModel, s.layerNormEps)),
      convNorm_(LayerNorm::load(weights, prefix + ".conv_norm", s.dModel, s.layerNormEps)),
      ff2Norm_(LayerNorm::load(weights, prefix + ".ff2_norm", s.dModel, s.layerNormEps)),
      outNorm_(LayerNorm::load(weights, prefix + ".out_norm", s.dModel, s.layerNormEps)),
      ff1_(weights, prefix + ".ff1", s.dModel, s.ffnDim),
      ff2_(weights, prefix + ".ff2", s.dModel, s.ffnDim),
      attn_(weights, prefix + ".attn", s.dModel, s.heads),
      conv_(weights, prefix + ".conv", s.dModel, s.convKernel, s.batchNormEps) {}

void ConformerBlock::forward(float* x, std::int64_t frames, const float* positions, int threads) const {
    const std::size_t n = static_cast<std::size_t>(frames * d_);
    std::vector<float> normed(n), delta(n);
    auto residual = [&](float weight) {
        for (std::size_t i = 0; i < n; ++i) x[i] += weight * delta[i];
    };
    ff1Norm_.apply(x, normed.data(), frames);
    ff1_.forward(normed.data(), frames, delta.data(), threads);
    residual(0.5f);
    attnNorm_.apply(x, normed.data(), frames);
    attn_.forward(normed.data(), frames, positions, delta.data(), threads);
    residual(1.0f);
    convNorm_.apply(x, normed.data(), frames);
    conv_.forward(normed.data(), frames, delta.data(), threads);
    residual(1.0f);
    ff2Norm_.apply(x, normed.data(), frames);
    ff2_.forward(normed.data(), frames, delta.data(), threads);
    residual(0.5f);
    outNorm_.apply(x, x, frames);
}

}  // namespace tessarine::ml::kinds
