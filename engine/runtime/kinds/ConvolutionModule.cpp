/*
 * Implements two sub-layers of a block. The convolution module widens each frame, gates it back to
 * its width, filters each channel along time and mixes the channels again; the feed-forward part
 * passes each frame through a hidden layer. Neither keeps results between calls: intermediate rows
 * go into buffers of the workspace passed in, and out must not overlap those buffers.
 */
#include "runtime/kinds/ConvolutionModule.h"

#include <cmath>
#include <vector>

#include "runtime/VectorMath.h"

namespace tessarine::ml::kinds {

using dnnl_rt::Activation;

ConvolutionModule::ConvolutionModule(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                                     std::int64_t kernel, float batchNormEps, const dnnl_rt::LinearOptions& options)
    : d_(dModel) {
    pointwise1_ = dnnl_rt::Linear::load(weights, prefix + ".pointwise1", 2 * d_, d_, true, {2 * d_, d_, 1}, options);
    pointwise2_ = dnnl_rt::Linear::load(weights, prefix + ".pointwise2", d_, d_, true, {d_, d_, 1}, options);

    // Inference-time batch norm is an affine map per channel: fold it into the
    // depthwise kernel and bias.
    const auto w = dnnl_rt::floatTensor(weights, prefix + ".depthwise.weight", {d_, 1, kernel});
    const auto b = dnnl_rt::floatTensor(weights, prefix + ".depthwise.bias", {d_});
    const auto gamma = dnnl_rt::floatTensor(weights, prefix + ".batch_norm.weight", {d_});
    const auto beta = dnnl_rt::floatTensor(weights, prefix + ".batch_norm.bias", {d_});
    const auto mean = dnnl_rt::floatTensor(weights, prefix + ".batch_norm.running_mean", {d_});
    const auto var = dnnl_rt::floatTensor(weights, prefix + ".batch_norm.running_var", {d_});
    std::vector<float> foldedW(w.size()), foldedB(static_cast<std::size_t>(d_));
    for (std::int64_t c = 0; c < d_; ++c) {
        // Batch norm computes gamma * (y - mean) / sqrt(var + eps) + beta, so the kernel takes
        // only the scale while the bias also takes the mean and beta. With gamma 3, var 4 and a
        // negligible eps the scale is 1.5; b 1, mean 0.5 and beta 0.25 then give a bias of 1.
        const double scale = gamma[c] / std::sqrt(static_cast<double>(var[c]) + batchNormEps);
        for (std::int64_t k = 0; k < kernel; ++k) foldedW[c * kernel + k] = static_cast<float>(w[c * kernel + k] * scale);
        foldedB[c] = static_cast<float>((b[c] - mean[c]) * scale + beta[c]);
    }
    dnnl_rt::ConvGeometry g;
    g.inChannels = g.outChannels = g.groups = d_;
    g.kh = kernel;
    // An odd kernel keeps the frame count, e.g. 9 pads 4; with an even one the output would be a
    // frame short of the t rows pointwise2_ reads.
    g.ph = (kernel - 1) / 2;
    depthwise_ = dnnl_rt::Convolution::fromValues(g, std::move(foldedW), std::move(foldedB), Activation::silu);
}

void ConvolutionModule::forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work,
                                int threads) const {
    const std::int64_t t = frames, d = d_;
    float* expanded = reserveFloats(work.expanded, t * 2 * d);
    float* gated = reserveFloats(work.gated, t * d);
    pointwise1_.forward(x, t, expanded, Activation::none, threads);
#pragma omp parallel for schedule(static) if (t * d > 65536)
    for (std::int64_t i = 0; i < t; ++i) vmath::glu(expanded + i * 2 * d, expanded + i * 2 * d + d, gated + i * d, d);
    // expanded can be reused as the output: the gating has consumed its rows, and t * d values fit
    // in it.
    depthwise_.forward(gated, t, 1, expanded);
    pointwise2_.forward(expanded, t, out, Activation::none, threads);
}

FeedForward::FeedForward(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                         std::int64_t hidden, const dnnl_rt::LinearOptions& options)
    : hidden_(hidden),
      linear1_(dnnl_rt::Linear::load(weights, prefix + ".linear1", hidden, dModel, true, {}, options)),
      linear2_(dnnl_rt::Linear::load(weights, prefix + ".linear2", dModel, hidden, true, {}, options)) {}

void FeedForward::forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work,
                          int threads) const {
    // Sized by hidden_, not by the model width, since linear1_ writes frames * hidden_ values
    // here.
    float* h = reserveFloats(work.hidden, frames * hidden_);
    linear1_.forward(x, frames, h, Activation::silu, threads);
    linear2_.forward(h, frames, out, Activation::none, threads);
}

}  // namespace tessarine::ml::kinds
