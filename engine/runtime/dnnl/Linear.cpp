#include "runtime/dnnl/Linear.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "runtime/ModelError.h"
#include "runtime/MultiArray.h"

namespace tessarine::ml::dnnl_rt {

std::span<const float> floatTensor(const ModelWeights& weights, const std::string& name,
                                   std::span<const std::int64_t> shape) {
    const Tensor& t = weights.tensor(name);
    if (t.type != TensorType::float32) {
        throw ModelError::loadFailed(weights.file(), "tensor '" + name + "' is stored as " +
                                                         std::string(tensorTypeName(t.type)) +
                                                         ", which this runtime cannot compute with (float32 only)");
    }
    weights.tensor(name, TensorType::float32, shape);  // shape check with the standard message
    return t.as<float>();
}

Linear Linear::load(const ModelWeights& weights, const std::string& prefix, std::int64_t out, std::int64_t in,
                    bool withBias, std::vector<std::int64_t> storedShape) {
    if (storedShape.empty()) storedShape = {out, in};
    Linear l;
    l.out_ = out;
    l.in_ = in;
    l.weight_ = floatTensor(weights, prefix + ".weight", storedShape).data();
    if (withBias) {
        const std::int64_t biasShape[] = {out};
        l.bias_ = floatTensor(weights, prefix + ".bias", biasShape).data();
    }
    return l;
}

Linear Linear::fromValues(std::vector<float> weight, std::vector<float> bias, std::int64_t out, std::int64_t in) {
    auto storage = std::make_shared<std::vector<float>>(std::move(weight));
    storage->insert(storage->end(), bias.begin(), bias.end());
    Linear l;
    l.out_ = out;
    l.in_ = in;
    l.weight_ = storage->data();
    l.bias_ = bias.empty() ? nullptr : storage->data() + out * in;
    l.owned_ = std::move(storage);
    return l;
}

namespace {

inline float activate(float v, Activation activation) noexcept {
    switch (activation) {
        case Activation::none: return v;
        case Activation::relu: return v > 0.0f ? v : 0.0f;
        case Activation::silu: return v / (1.0f + std::exp(-v));
    }
    return v;
}

// Dot products of four rows at a time share the loads of x and keep four
// independent sums in flight; the simd reductions let the compiler use the widest
// vectors of the clone chosen at load time.
__attribute__((target_clones("avx512f", "avx2", "default"))) void dotRows(const float* w, const float* x,
                                                                          const float* b, float* y,
                                                                          std::int64_t begin, std::int64_t end,
                                                                          std::int64_t in,
                                                                          Activation activation) noexcept {
    std::int64_t r = begin;
    for (; r + 4 <= end; r += 4) {
        const float* w0 = w + r * in;
        const float* w1 = w0 + in;
        const float* w2 = w1 + in;
        const float* w3 = w2 + in;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
        for (std::int64_t k = 0; k < in; ++k) {
            s0 += w0[k] * x[k];
            s1 += w1[k] * x[k];
            s2 += w2[k] * x[k];
            s3 += w3[k] * x[k];
        }
        const float sums[4] = {s0, s1, s2, s3};
        for (int i = 0; i < 4; ++i) y[r + i] = activate(sums[i] + (b != nullptr ? b[r + i] : 0.0f), activation);
    }
    for (; r < end; ++r) {
        const float* row = w + r * in;
        float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
        for (std::int64_t k = 0; k < in; ++k) sum += row[k] * x[k];
        y[r] = activate(sum + (b != nullptr ? b[r] : 0.0f), activation);
    }
}

}  // namespace

void matrixVector(const float* w, const float* x, const float* b, float* y, std::int64_t out, std::int64_t in,
                  Activation activation, int threads) noexcept {
    // Small products are not worth waking other threads for.
    constexpr std::int64_t kParallelWork = std::int64_t{1} << 17;
    if (threads <= 1 || out * in < kParallelWork) {
        dotRows(w, x, b, y, 0, out, in, activation);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        const int count = omp_get_num_threads();
        const int index = omp_get_thread_num();
        const std::int64_t chunk = ((out + count - 1) / count + 3) / 4 * 4;
        const std::int64_t begin = std::min(out, chunk * index);
        const std::int64_t end = std::min(out, begin + chunk);
        dotRows(w, x, b, y, begin, end, in, activation);
    }
}

void Linear::forward(const float* x, std::int64_t rows, float* y, Activation activation, int threads,
                     std::int64_t ldx, std::int64_t ldy) const {
    if (ldx == 0) ldx = in_;
    if (ldy == 0) ldy = out_;
    if (rows <= 0) return;
    if (rows == 1) {
        matrixVector(weight_, x, bias_, y, out_, in_, activation, threads);
        return;
    }
    MatmulLayout layout;
    layout.m = rows;
    layout.k = in_;
    layout.n = out_;
    layout.srcStrides = {rows * ldx, ldx, 1};
    layout.weiStrides = {in_ * out_, 1, in_};  // W [out, in] read as Wᵀ [in, out]
    layout.dstStrides = {rows * ldy, ldy, 1};
    layout.bias = bias_ != nullptr;
    layout.activation = activation;
    cache_->run(layout, x, weight_, bias_, y);
}

}  // namespace tessarine::ml::dnnl_rt
