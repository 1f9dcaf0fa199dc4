/*
 * Scales each row to zero mean and unit variance, then applies a learned gain and offset per
 * column. load() copies the two weight tensors into the object, and both apply methods share
 * normaliseRow, with addThenApply first folding a weighted residual into x. Rows are independent
 * of each other, which is what allows them to be split across threads.
 */
#include "runtime/kinds/LayerNorm.h"

#include <cmath>

#include "runtime/dnnl/Linear.h"

namespace tessarine::ml::kinds {

LayerNorm LayerNorm::load(const ModelWeights& weights, const std::string& prefix, std::int64_t width, float eps) {
    LayerNorm n;
    const auto gamma = dnnl_rt::floatTensor(weights, prefix + ".weight", {width});
    const auto beta = dnnl_rt::floatTensor(weights, prefix + ".bias", {width});
    n.gamma_.assign(gamma.begin(), gamma.end());
    n.beta_.assign(beta.begin(), beta.end());
    n.width_ = width;
    n.eps_ = eps;
    return n;
}

namespace {

// One row: two passes (mean, then centred squares) keep float sums accurate.
__attribute__((target_clones("avx512f", "avx2", "default"))) void normaliseRow(const float* in, float* out,
                                                                               const float* gamma, const float* beta,
                                                                               std::int64_t w, float eps) noexcept {
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::int64_t k = 0; k < w; ++k) sum += in[k];
    const float mean = sum / static_cast<float>(w);
    float squares = 0.0f;
#pragma omp simd reduction(+ : squares)
    for (std::int64_t k = 0; k < w; ++k) squares += (in[k] - mean) * (in[k] - mean);
    // eps sits inside the root, so a constant row divides by sqrt(eps) and not by zero. For {1, 3}
    // with negligible eps, the mean is 2, the variance 2 / 2 = 1, and the scaled values are -1 and
    // 1 before gamma and beta.
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(w) + eps);
#pragma omp simd
    // Mean and scale are final before the first write, and out[k] needs only in[k], so in and out
    // may be the same row.
    for (std::int64_t k = 0; k < w; ++k) out[k] = (in[k] - mean) * inv * gamma[k] + beta[k];
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void addRow(float* x, const float* delta, float weight,
                                                                         std::int64_t w) noexcept {
#pragma omp simd
    for (std::int64_t k = 0; k < w; ++k) x[k] += weight * delta[k];
}

}  // namespace

void LayerNorm::addThenApply(float* x, const float* delta, float weight, float* y, std::int64_t rows) const noexcept {
    // Small jobs stay on the calling thread: with a width of 1024, 64 rows make exactly 65536 and
    // run serially, while 65 rows run in parallel.
    const std::int64_t w = width_;
#pragma omp parallel for schedule(static) if (rows * w > 65536)
    for (std::int64_t r = 0; r < rows; ++r) {
        addRow(x + r * w, delta + r * w, weight, w);
        normaliseRow(x + r * w, y + r * w, gamma_.data(), beta_.data(), w, eps_);
    }
}

void LayerNorm::apply(const float* x, float* y, std::int64_t rows) const noexcept {
    const std::int64_t w = width_;
#pragma omp parallel for schedule(static) if (rows * w > 65536)
    for (std::int64_t r = 0; r < rows; ++r) normaliseRow(x + r * w, y + r * w, gamma_.data(), beta_.data(), w, eps_);
}

}  // namespace tessarine::ml::kinds
