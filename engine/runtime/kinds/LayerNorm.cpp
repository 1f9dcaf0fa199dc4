#include "runtime/kinds/LayerNorm.h"

#include <cmath>

#include "runtime/dnnl/Linear.h"

namespace tessarine::ml::kinds {

LayerNorm LayerNorm::load(const ModelWeights& weights, const std::string& prefix, std::int64_t width, float eps) {
    LayerNorm n;
    n.gamma_ = dnnl_rt::floatTensor(weights, prefix + ".weight", {width});
    n.beta_ = dnnl_rt::floatTensor(weights, prefix + ".bias", {width});
    n.width_ = width;
    n.eps_ = eps;
    return n;
}

void LayerNorm::apply(const float* x, float* y, std::int64_t rows) const noexcept {
    const std::int64_t w = width_;
#pragma omp parallel for schedule(static) if (rows * w > 65536)
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * w;
        float* out = y + r * w;
        double sum = 0.0;
        for (std::int64_t k = 0; k < w; ++k) sum += in[k];
        const double mean = sum / static_cast<double>(w);
        double squares = 0.0;
        for (std::int64_t k = 0; k < w; ++k) {
            const double d = in[k] - mean;
            squares += d * d;
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(w) + eps_));
        const float m = static_cast<float>(mean);
        for (std::int64_t k = 0; k < w; ++k) out[k] = (in[k] - m) * inv * gamma_[k] + beta_[k];
    }
}

}  // namespace tessarine::ml::kinds
