/*
 * Runs one block of the encoder on a frame matrix that it updates in place. The constructor loads
 * five norms and four sub-layers, each under its own suffix of the block's weight prefix. In
 * forward, normed carries a sub-layer's input and delta its output, and both buffers are reused by
 * all four steps. The order is fixed: a delta must be added to x before the next sub-layer
 * overwrites it.
 */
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
    // Each residual connection is added by the norm that follows it.
    ff1Norm_.apply(x, normed, frames);
    ff1_.forward(normed, frames, delta, work, threads);
    attnNorm_.addThenApply(x, delta, 0.5f, normed, frames);
    attn_.forward(normed, frames, delta, work, threads);
    convNorm_.addThenApply(x, delta, 1.0f, normed, frames);
    conv_.forward(normed, frames, delta, work, threads);
    ff2Norm_.addThenApply(x, delta, 1.0f, normed, frames);
    ff2_.forward(normed, frames, delta, work, threads);
    // Input and output are both x here: the last half step is added and the normalised result
    // stays in the caller's buffer.
    outNorm_.addThenApply(x, delta, 0.5f, x, frames);
}

}  // namespace tessarine::ml::kinds
