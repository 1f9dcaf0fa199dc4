#pragma once

#include <cstdint>

namespace tessarine::ml::vmath {

/// Element-wise functions over float arrays, vectorised for the widest SIMD the
/// CPU offers (chosen once at load time). exp is a range-reduced polynomial with
/// a relative error below 2e-7 over the whole float range (inputs below −87 give
/// about 1e-38, not 0), so results differ from std::exp in the last bit or two.
///
/// Thread safety: pure functions; call from any thread.

/// x[i] = exp(x[i]).
void exp(float* x, std::int64_t n) noexcept;

/// x[i] = x[i] · sigmoid(x[i]).
void silu(float* x, std::int64_t n) noexcept;

/// x[i] = max(x[i], 0).
void relu(float* x, std::int64_t n) noexcept;

/// x[i] = tanh(x[i]).
void tanh(float* x, std::int64_t n) noexcept;

/// out[i] = a[i] · sigmoid(b[i]) (the gated linear unit).
void glu(const float* a, const float* b, float* out, std::int64_t n) noexcept;

/// One LSTM cell update over `n` units from the gate pre-activations in the order
/// input, forget, cell, output (`gates` holds 4n values):
/// c = σ(f)·cIn + σ(i)·tanh(g), h = σ(o)·tanh(c). cIn may alias cOut.
void lstmCell(const float* gates, const float* cIn, float* cOut, float* hOut, std::int64_t n) noexcept;

/// x = softmax(x) over n values, in place.
void softmax(float* x, std::int64_t n) noexcept;

/// Σ exp(x[i] − shift), accumulated in double.
double sumExp(const float* x, std::int64_t n, float shift) noexcept;

/// sumExp of values x[i] with standard deviations deviation[i] (≥ 0): the sum,
/// and to first order the variance of the sum, Σ (exp(x[i] − shift) · deviation[i])².
struct SumWithSpread {
    double sum = 0, variance = 0;
};
SumWithSpread sumExpWithSpread(const float* x, const float* deviation, std::int64_t n, float shift) noexcept;

/// Index of the largest value (the first one on ties); n must be positive.
std::int64_t argmax(const float* x, std::int64_t n) noexcept;

/// Smallest and largest value of x[0..n) (0 and 0 when n is 0).
void minMax(const float* x, std::int64_t n, float& lo, float& hi) noexcept;

/// dst[c · ldDst + r] = src[r · ldSrc + c] for r < rows, c < cols (the areas must
/// not overlap).
void transpose(const float* src, std::int64_t rows, std::int64_t cols, std::int64_t ldSrc, float* dst,
               std::int64_t ldDst) noexcept;

}  // namespace tessarine::ml::vmath
