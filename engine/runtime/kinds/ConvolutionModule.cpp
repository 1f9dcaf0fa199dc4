#include "runtime/kinds/ConvolutionModule.h"

#include <cmath>
#include <vector>

namespace tessarine::ml::kinds {

using dnnl_rt::Activation;

ConvolutionModule::ConvolutionModule(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                                     std::int64_t kernel, float batchNormEps)
    : d_(dModel) {
    pointwise1_ = dnnl_rt::Linear::load(weights, prefix + ".pointwise1", 2 * d_, d_, true, {2 * d_, d_, 1});
    pointwise2_ = dnnl_rt::Linear::load(weights, prefix + ".pointwise2", d_, d_, true, {d_, d_, 1});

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
        const double scale = gamma[c] / std::sqrt(static_cast<double>(var[c]) + batchNormEps);
        for (std::int64_t k = 0; k < kernel; ++k) foldedW[c * kernel + k] = static_cast<float>(w[c * kernel + k] * scale);
        foldedB[c] = static_cast<float>((b[c] - mean[c]) * scale + beta[c]);
    }
    dnnl_rt::ConvGeometry g;
    g.inChannels = g.outChannels = g.groups = d_;
    g.kh = kernel;
    g.ph = (kernel - 1) / 2;
    depthwise_ = dnnl_rt::Convolution::fromValues(g, std::move(foldedW), std::move(foldedB), Activation::silu);
}

void ConvolutionModule::forward(const float* x, std::int64_t frames, float* out, int threads) const {
    const std::int64_t t = frames, d = d_;
    std::vector<float> expanded(static_cast<std::size_t>(t * 2 * d));
    pointwise1_.forward(x, t, expanded.data(), Activation::none, threads);
    std::vector<float> gated(static_cast<std::size_t>(t * d));
    for (std::int64_t i = 0; i < t; ++i) {
        const float* row = expanded.data() + i * 2 * d;
        for (std::int64_t c = 0; c < d; ++c) gated[i * d + c] = row[c] / (1.0f + std::exp(-row[d + c]));
    }
    depthwise_.forward(gated.data(), t, 1, expanded.data());
    pointwise2_.forward(expanded.data(), t, out, Activation::none, threads);
}

FeedForward::FeedForward(const ModelWeights& weights, const std::string& prefix, std::int64_t dModel,
                         std::int64_t hidden)
    : hidden_(hidden),
      linear1_(dnnl_rt::Linear::load(weights, prefix + ".linear1", hidden, dModel)),
      linear2_(dnnl_rt::Linear::load(weights, prefix + ".linear2", dModel, hidden)) {}

void FeedForward::forward(const float* x, std::int64_t frames, float* out, int threads) const {
    std::vector<float> h(static_cast<std::size_t>(frames * hidden_));
    linear1_.forward(x, frames, h.data(), Activation::silu, threads);
    linear2_.forward(h.data(), frames, out, Activation::none, threads);
}

}  // namespace tessarine::ml::kinds
