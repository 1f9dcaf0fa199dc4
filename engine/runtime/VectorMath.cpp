#include "runtime/VectorMath.h"

#include <immintrin.h>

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
    // Float lanes within a block vectorise (a double reduction of float terms
    // does not); blocks are short enough that float keeps the sum to a few units
    // in the last place, and their sums add up in double.
    constexpr std::int64_t kBlock = 1024;
    double sum = 0.0;
    for (std::int64_t start = 0; start < n; start += kBlock) {
        const std::int64_t end = n - start < kBlock ? n : start + kBlock;
        float part = 0.0f;
#pragma omp simd reduction(+ : part)
        for (std::int64_t i = start; i < end; ++i) part += expPoly(x[i] - shift);
        sum += static_cast<double>(part);
    }
    return sum;
}

TESSARINE_SIMD_CLONES SumWithSpread sumExpWithSpread(const float* x, const float* deviation, std::int64_t n,
                                                      float shift) noexcept {
    constexpr std::int64_t kBlock = 1024;  // as in sumExp
    SumWithSpread total;
    for (std::int64_t start = 0; start < n; start += kBlock) {
        const std::int64_t end = n - start < kBlock ? n : start + kBlock;
        float sum = 0.0f, variance = 0.0f;
#pragma omp simd reduction(+ : sum, variance)
        for (std::int64_t i = start; i < end; ++i) {
            const float e = expPoly(x[i] - shift);
            const float d = e * deviation[i];
            sum += e;
            variance += d * d;
        }
        total.sum += static_cast<double>(sum);
        total.variance += static_cast<double>(variance);
    }
    return total;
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

namespace {

// 8 × 8 blocks: a block touches eight lines of each side, which an L1 set holds
// even when a side's rows are a power of two apart (channel counts are).
__attribute__((target("avx2"))) void transposeBlockAvx2(const float* src, std::int64_t lds, float* dst,
                                                         std::int64_t ldd) noexcept {
    const __m256 r0 = _mm256_loadu_ps(src), r1 = _mm256_loadu_ps(src + lds), r2 = _mm256_loadu_ps(src + 2 * lds),
                 r3 = _mm256_loadu_ps(src + 3 * lds), r4 = _mm256_loadu_ps(src + 4 * lds),
                 r5 = _mm256_loadu_ps(src + 5 * lds), r6 = _mm256_loadu_ps(src + 6 * lds),
                 r7 = _mm256_loadu_ps(src + 7 * lds);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
                 t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
                 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE),
                 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE),
                 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(s0, s4, 0x20));
    _mm256_storeu_ps(dst + ldd, _mm256_permute2f128_ps(s1, s5, 0x20));
    _mm256_storeu_ps(dst + 2 * ldd, _mm256_permute2f128_ps(s2, s6, 0x20));
    _mm256_storeu_ps(dst + 3 * ldd, _mm256_permute2f128_ps(s3, s7, 0x20));
    _mm256_storeu_ps(dst + 4 * ldd, _mm256_permute2f128_ps(s0, s4, 0x31));
    _mm256_storeu_ps(dst + 5 * ldd, _mm256_permute2f128_ps(s1, s5, 0x31));
    _mm256_storeu_ps(dst + 6 * ldd, _mm256_permute2f128_ps(s2, s6, 0x31));
    _mm256_storeu_ps(dst + 7 * ldd, _mm256_permute2f128_ps(s3, s7, 0x31));
}

void transposeBlockScalar(const float* src, std::int64_t lds, float* dst, std::int64_t ldd) noexcept {
    for (std::int64_t c = 0; c < 8; ++c) {
        for (std::int64_t r = 0; r < 8; ++r) dst[c * ldd + r] = src[r * lds + c];
    }
}

}  // namespace

void transpose(const float* src, std::int64_t rows, std::int64_t cols, std::int64_t ldSrc, float* dst,
               std::int64_t ldDst) noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const auto block = avx2 ? transposeBlockAvx2 : transposeBlockScalar;
    const std::int64_t r8 = rows / 8 * 8, c8 = cols / 8 * 8;
    // The longer side is walked in the inner loop, so the side whose rows are
    // short streams (measured: the other order is 5 to 10 times slower on
    // [1024, 188] or [188, 1024]).
    if (rows >= cols) {
        for (std::int64_t c0 = 0; c0 < c8; c0 += 8) {
            for (std::int64_t r0 = 0; r0 < r8; r0 += 8) block(src + r0 * ldSrc + c0, ldSrc, dst + c0 * ldDst + r0, ldDst);
        }
    } else {
        for (std::int64_t r0 = 0; r0 < r8; r0 += 8) {
            for (std::int64_t c0 = 0; c0 < c8; c0 += 8) block(src + r0 * ldSrc + c0, ldSrc, dst + c0 * ldDst + r0, ldDst);
        }
    }
    for (std::int64_t r = r8; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) dst[c * ldDst + r] = src[r * ldSrc + c];
    }
    for (std::int64_t c = c8; c < cols; ++c) {
        for (std::int64_t r = 0; r < r8; ++r) dst[c * ldDst + r] = src[r * ldSrc + c];
    }
}

}  // namespace tessarine::ml::vmath
