/*
 * Applies a weight matrix to one or many input rows, choosing the kernel when the map is created.
 * All loaders end in create, which sets up exactly one of three forms: an 8-bit matrix-vector
 * kernel, raw float32 pointers for single steps, or a packed matmul for many rows. forward then
 * dispatches on which form is present. The float32 step kernel at the end of this path,
 * matrixVector, splits large products by rows, and threads write disjoint parts of y.
 */
#include "runtime/dnnl/Linear.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "runtime/ModelError.h"
#include "runtime/VectorMath.h"

namespace tessarine::ml::dnnl_rt {

Linear Linear::load(const ModelWeights& weights, const std::string& prefix, std::int64_t out, std::int64_t in,
                    bool withBias, std::vector<std::int64_t> storedShape, const LinearOptions& options) {
    const WeightMatrix w = WeightMatrix::read(weights, prefix + ".weight", out, in, storedShape);
    std::vector<float> bias;
    if (withBias) {
        const std::int64_t biasShape[] = {out};
        const auto b = floatTensor(weights, prefix + ".bias", biasShape);
        bias.assign(b.begin(), b.end());
    }
    // The 8-bit step kernel quantises into a fixed stack buffer and cannot report an error from
    // its noexcept forward, so an oversized matrix is rejected at load. Maps for many rows do not
    // use that buffer and are not limited here.
    if (w.quantized() && w.in() > Int8MatrixVector::kMaxInputs && options.steps) {
        throw ModelError::loadFailed(weights.file(), "tensor '" + prefix + ".weight' has " + std::to_string(in) +
                                                         " inputs, more than the 8-bit step kernel takes (" +
                                                         std::to_string(Int8MatrixVector::kMaxInputs) + ")");
    }
    return create(w, std::move(bias), options);
}

Linear Linear::create(const WeightMatrix& weights, std::vector<float> bias, const LinearOptions& options) {
    Linear l;
    l.out_ = weights.out();
    l.in_ = weights.in();
    if (options.steps && weights.quantized()) {
        l.int8Steps_ = std::make_shared<const Int8MatrixVector>(weights.int8(), std::move(bias));
        // Comes after the kernel has been built from the weights. The float32 step path below
        // makes no such call, because weight_ keeps pointing at the values themselves.
        weights.releaseSources();
        return l;
    }
    if (options.steps) {
        // float32 steps read the weights where they are (usually the mapped file).
        auto storage = std::make_shared<std::pair<WeightMatrix, std::vector<float>>>(weights, std::move(bias));
        // Both pointers are taken from the stored pair, not from the arguments, so they stay valid
        // as long as owned_ does. Copies of the Linear share that pair.
        l.weight_ = storage->first.floats();
        l.bias_ = storage->second.empty() ? nullptr : storage->second.data();
        l.owned_ = std::move(storage);
        return l;
    }
    MatmulPrecision precision = MatmulPrecision::float32;
    // Quantised storage decides first; floatCompute matters only for float weights, and a bfloat16
    // request without native CPU support falls back to float32.
    if (weights.quantized()) {
        precision = MatmulPrecision::int8;
    } else if (options.floatCompute == FloatCompute::bfloat16 && cpuHasNativeBFloat16()) {
        precision = MatmulPrecision::bfloat16;
    }
    l.packed_ = std::make_shared<const PackedMatmul>(weights, bias, precision, options.activationRange);
    weights.releaseSources();
    return l;
}

Linear Linear::fromValues(std::vector<float> weight, std::vector<float> bias, std::int64_t out, std::int64_t in,
                          const LinearOptions& options) {
    return create(WeightMatrix::fromFloats(std::move(weight), out, in), std::move(bias), options);
}

std::string_view Linear::arithmetic() const noexcept {
    if (packed_) return matmulPrecisionName(packed_->precision());
    return int8Steps_ ? "int8" : "float32";
}

namespace {

inline float activate(float v, Activation activation) noexcept {
    switch (activation) {
        case Activation::none: return v;
        // The comparison is false for NaN, so relu turns NaN into 0.
        case Activation::relu: return v > 0.0f ? v : 0.0f;
        // For very negative v the exponential overflows to infinity and the quotient becomes -0,
        // not NaN: at v = -100, exp(100) exceeds the float range.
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
    // Up to three rows are left when the range is not a multiple of four.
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
    // 256 × 512 is exactly 2^17 products and is split; smaller matrices run on the calling thread.
    if (threads <= 1 || out * in < kParallelWork) {
        dotRows(w, x, b, y, 0, out, in, activation);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        const int count = omp_get_num_threads();
        const int index = omp_get_thread_num();
        // The share is rounded up to a multiple of four so that only the end of the matrix can
        // reach the single-row loop. With out = 1000 and 6 threads, 167 becomes 168 and the last
        // thread takes rows 840–1000. With out = 10 and 4 threads the share is 4, and the last
        // thread gets the empty range 10–10.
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
    if (packed_) {
        // The whole batch goes to the packed product in one call; threads is not passed on, as it
        // steers only the single-row kernels below.
        packed_->forward(x, rows, ldx, y, ldy, activation);
        return;
    }
    // Step maps handle rows one after another, and any threading happens inside a row's product.
    // Each 8-bit row is therefore quantised over its own range, whatever rows surround it.
    for (std::int64_t r = 0; r < rows; ++r) {
        if (int8Steps_) {
            int8Steps_->forward(x + r * ldx, y + r * ldy, activation, threads);
        } else {
            matrixVector(weight_, x + r * ldx, bias_, y + r * ldy, out_, in_, activation, threads);
        }
    }
}

}  // namespace tessarine::ml::dnnl_rt
