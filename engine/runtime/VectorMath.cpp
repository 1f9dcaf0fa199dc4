#include "runtime/VectorMath.h"

#include <bit>
#include <cstdint>

// Every loop here is written so that the compiler vectorises it (no calls into
// libm, no branches); each exported function is compiled once per instruction
// set and the loader picks the best one for the CPU.
#define TESSARINE_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

namespace tessarine::ml::vmath {

namespace {

// Range reduction x = n·ln2 + r with |r| <= ln2/2, then a degree-7 polynomial for
// e^r and the exponent bits for 2^n. The clamp keeps 2^n a normal float.
[[gnu::always_inline]] inline float expPoly(float x) noexcept {
    x = x < -87.0f ? -87.0f : x;
    x = x > 88.0f ? 88.0f : x;
    constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    const float t = x * 1.44269504088896341f + kRound;
    const float n = t - kRound;
    const std::int32_t ni = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(kRound);
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    return p * std::bit_cast<float>((ni + 127) << 23);
}

[[gnu::always_inline]] inline float sigmoidPoly(float x) noexcept { return 1.0f / (1.0f + expPoly(-x)); }

}  // namespace

TESSARINE_SIMD_CLONES void exp(float* x, std::int64_t n) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) x[i] = expPoly(x[i]);
}

TESSARINE_SIMD_CLONES void silu(float* x, std::int64_t n) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) x[i] = x[i] * sigmoidPoly(x[i]);
}

TESSARINE_SIMD_CLONES void relu(float* x, std::int64_t n) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

TESSARINE_SIMD_CLONES void tanh(float* x, std::int64_t n) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) x[i] = 2.0f * sigmoidPoly(2.0f * x[i]) - 1.0f;
}

TESSARINE_SIMD_CLONES void glu(const float* a, const float* b, float* out, std::int64_t n) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] * sigmoidPoly(b[i]);
}

TESSARINE_SIMD_CLONES void lstmCell(const float* gates, const float* cIn, float* cOut, float* hOut,
                                    std::int64_t n) noexcept {
#pragma omp simd
    for (std::int64_t j = 0; j < n; ++j) {
        const float i = sigmoidPoly(gates[j]);
        const float f = sigmoidPoly(gates[n + j]);
        const float g = 2.0f * sigmoidPoly(2.0f * gates[2 * n + j]) - 1.0f;
        const float o = sigmoidPoly(gates[3 * n + j]);
        const float c = f * cIn[j] + i * g;
        cOut[j] = c;
        hOut[j] = o * (2.0f * sigmoidPoly(2.0f * c) - 1.0f);
    }
}

TESSARINE_SIMD_CLONES void softmax(float* x, std::int64_t n) noexcept {
    float best = x[0];
#pragma omp simd reduction(max : best)
    for (std::int64_t i = 0; i < n; ++i) best = x[i] > best ? x[i] : best;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = expPoly(x[i] - best);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) x[i] *= inv;
}

TESSARINE_SIMD_CLONES double sumExp(const float* x, std::int64_t n, float shift) noexcept {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(expPoly(x[i] - shift));
    return sum;
}

TESSARINE_SIMD_CLONES std::int64_t argmax(const float* x, std::int64_t n) noexcept {
    float best = x[0];
#pragma omp simd reduction(max : best)
    for (std::int64_t i = 0; i < n; ++i) best = x[i] > best ? x[i] : best;
    for (std::int64_t i = 0; i < n; ++i) {
        if (x[i] == best) return i;
    }
    return 0;  // only when x holds NaN
}

TESSARINE_SIMD_CLONES void minMax(const float* x, std::int64_t n, float& lo, float& hi) noexcept {
    float a = n > 0 ? x[0] : 0.0f, b = a;
#pragma omp simd reduction(min : a) reduction(max : b)
    for (std::int64_t i = 0; i < n; ++i) {
        a = x[i] < a ? x[i] : a;
        b = x[i] > b ? x[i] : b;
    }
    lo = a;
    hi = b;
}

}  // namespace tessarine::ml::vmath
