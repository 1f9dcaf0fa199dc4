#include "runtime/kinds/RelPositionAttention.h"

#include <algorithm>
#include <cmath>

namespace tessarine::ml::kinds {

using dnnl_rt::Activation;

std::vector<float> relativePositions(std::int64_t frames, std::int64_t dModel) {
    std::vector<float> pe(static_cast<std::size_t>((2 * frames - 1) * dModel));
    for (std::int64_t m = 0; m < dModel / 2; ++m) {
        const double freq = std::exp(static_cast<double>(2 * m) * (-std::log(10000.0) / static_cast<double>(dModel)));
        for (std::int64_t r = 0; r < 2 * frames - 1; ++r) {
            const double angle = static_cast<double>(frames - 1 - r) * freq;
            pe[r * dModel + 2 * m] = static_cast<float>(std::sin(angle));
            pe[r * dModel + 2 * m + 1] = static_cast<float>(std::cos(angle));
        }
    }
    return pe;
}

RelPositionAttention::RelPositionAttention(const ModelWeights& weights, const std::string& prefix,
                                           std::int64_t dModel, std::int64_t heads)
    : d_(dModel), heads_(heads), dk_(dModel / heads) {
    std::vector<float> w, b;
    for (const char* name : {"linear_q", "linear_k", "linear_v"}) {
        const auto part = dnnl_rt::floatTensor(weights, prefix + "." + name + ".weight", {d_, d_});
        const auto bias = dnnl_rt::floatTensor(weights, prefix + "." + name + ".bias", {d_});
        w.insert(w.end(), part.begin(), part.end());
        b.insert(b.end(), bias.begin(), bias.end());
    }
    qkv_ = dnnl_rt::Linear::fromValues(std::move(w), std::move(b), 3 * d_, d_);
    out_ = dnnl_rt::Linear::load(weights, prefix + ".linear_out", d_, d_);
    pos_ = dnnl_rt::Linear::load(weights, prefix + ".linear_pos", d_, d_, false);
    const auto u = dnnl_rt::floatTensor(weights, prefix + ".pos_bias_u", {heads_, dk_});
    const auto v = dnnl_rt::floatTensor(weights, prefix + ".pos_bias_v", {heads_, dk_});
    biasU_.assign(u.begin(), u.end());
    biasV_.assign(v.begin(), v.end());
}

void RelPositionAttention::forward(const float* x, std::int64_t frames, const float* positions, float* out,
                                   int threads) const {
    const std::int64_t t = frames, d = d_, h = heads_, dk = dk_, span = 2 * frames - 1;
    std::vector<float> qkv(static_cast<std::size_t>(t * 3 * d));
    qkv_.forward(x, t, qkv.data(), Activation::none, threads);
    std::vector<float> p(static_cast<std::size_t>(span * d));
    pos_.forward(positions, span, p.data(), Activation::none, threads);

    std::vector<float> qu(static_cast<std::size_t>(t * d)), qv(static_cast<std::size_t>(t * d));
    for (std::int64_t i = 0; i < t; ++i) {
        for (std::int64_t c = 0; c < d; ++c) {
            const float q = qkv[i * 3 * d + c];
            qu[i * d + c] = q + biasU_[c];
            qv[i * d + c] = q + biasV_[c];
        }
    }

    // Per head h: ac = (q + u) kᵀ [T, T] and bd = (q + v) pᵀ [T, 2T−1], as batched
    // products over strided views of the [T, d] rows.
    std::vector<float> ac(static_cast<std::size_t>(h * t * t)), bd(static_cast<std::size_t>(h * t * span));
    dnnl_rt::MatmulLayout l;
    l.batch = h;
    l.m = t;
    l.k = dk;
    l.n = t;
    l.srcStrides = {dk, d, 1};
    l.weiStrides = {dk, 1, 3 * d};
    l.dstStrides = {t * t, t, 1};
    products_.run(l, qu.data(), qkv.data() + d, nullptr, ac.data());
    l.n = span;
    l.weiStrides = {dk, 1, d};
    l.dstStrides = {t * span, span, 1};
    products_.run(l, qv.data(), p.data(), nullptr, bd.data());

    // Relative shift (column j of row i reads position i − j at index T−1−i+j),
    // scaling and softmax, in place over ac.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
#pragma omp parallel for schedule(static) if (h * t * t > 65536)
    for (std::int64_t row = 0; row < h * t; ++row) {
        const std::int64_t i = row % t;
        float* s = ac.data() + row * t;
        const float* shifted = bd.data() + row * span + (t - 1 - i);
        float best = -INFINITY;
        for (std::int64_t j = 0; j < t; ++j) {
            s[j] = (s[j] + shifted[j]) * scale;
            best = std::max(best, s[j]);
        }
        float sum = 0.0f;
        for (std::int64_t j = 0; j < t; ++j) {
            s[j] = std::exp(s[j] - best);
            sum += s[j];
        }
        const float inv = 1.0f / sum;
        for (std::int64_t j = 0; j < t; ++j) s[j] *= inv;
    }

    // context [T, d] (head h in columns h·d_k ...) = weights · v
    std::vector<float> context(static_cast<std::size_t>(t * d));
    l.n = dk;
    l.k = t;
    l.srcStrides = {t * t, t, 1};
    l.weiStrides = {dk, 3 * d, 1};
    l.dstStrides = {dk, d, 1};
    products_.run(l, ac.data(), qkv.data() + 2 * d, nullptr, context.data());
    out_.forward(context.data(), t, out, Activation::none, threads);
}

}  // namespace tessarine::ml::kinds
