/*
 * Converts float weights to 8-bit rows or packed 4-bit groups, re-expresses packed 4-bit weights
 * as 8-bit rows, and turns float activations into unsigned 8-bit codes or bfloat16. Float weights
 * are read twice: once to find the largest magnitude that sets the scale, then again to round
 * against it. Activations take two calls, since activationQuantization derives the scale and zero
 * point that quantizeActivations then applies to a buffer. The two buffer conversions choose an
 * AVX-512 or a portable kernel at run time, and that cached CPU check is the only state kept
 * between calls.
 */
#include "runtime/Quantization.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace tessarine::ml {

namespace {

// Both vectors get their full length here, so callers store by index instead of appending.
Int8Rows sizedRows(std::int64_t rows, std::int64_t cols) {
    Int8Rows q;
    q.rows = rows;
    q.cols = cols;
    q.values.resize(static_cast<std::size_t>(rows * cols));
    q.scales.resize(static_cast<std::size_t>(rows));
    return q;
}

/// NaN (0/0 from a row whose scale underflowed) reads as 0.
std::int8_t nearestInt8(float v) noexcept {
    // Must come before the clamp, which passes NaN through to a cast that is undefined for it.
    if (std::isnan(v)) return 0;
    // Stopping at −127 keeps the code range symmetric. In the default rounding mode ties go to the
    // even code, so 2.5 gives 2.
    return static_cast<std::int8_t>(std::clamp(std::nearbyint(v), -127.0f, 127.0f));
}

}  // namespace

Int8Rows quantizeRowsInt8(std::span<const float> weights, std::int64_t rows, std::int64_t cols) {
    Int8Rows q = sizedRows(rows, cols);
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = weights.data() + r * cols;
        float peak = 0.0f;
        // std::max keeps its first argument when compared with NaN, so a NaN weight does not
        // affect the scale and is later stored as 0.
        for (std::int64_t c = 0; c < cols; ++c) peak = std::max(peak, std::fabs(row[c]));
        // The peak lands on ±127: a peak of 2.54 gives scale 0.02, and a weight of −1.0 becomes
        // −50. The fallback of 1 avoids dividing by zero in an all-zero row.
        const float scale = peak > 0.0f ? peak / 127.0f : 1.0f;
        q.scales[r] = scale;
        for (std::int64_t c = 0; c < cols; ++c) q.values[r * cols + c] = nearestInt8(row[c] / scale);
    }
    return q;
}

std::int64_t defaultInt4GroupSize(std::int64_t cols) noexcept {
    // Counting down makes the first hit the largest divisor: 188 gives 4, 48 gives 24, and a prime
    // above 32 falls through to 1.
    for (std::int64_t g = 32; g > 1; --g) {
        if (cols % g == 0) return g;
    }
    return 1;
}

Int4Groups quantizeGroupsInt4(std::span<const float> weights, std::int64_t rows, std::int64_t cols,
                              std::int64_t groupSize) {
    Int4Groups q;
    q.rows = rows;
    q.cols = cols;
    q.groupSize = groupSize;
    // groupSize must be positive and divide cols, because the loops below visit only groups ·
    // groupSize columns of each row.
    const std::int64_t groups = cols / groupSize;
    // The bytes must start at zero because nibbles are ORed in. Rounding up gives an odd element
    // count a half-used last byte: 3 × 5 values take 8 bytes.
    q.packed.assign(static_cast<std::size_t>((rows * cols + 1) / 2), 0);
    q.scales.resize(static_cast<std::size_t>(rows * groups));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* w = weights.data() + r * cols + g * groupSize;
            float peak = 0.0f;
            for (std::int64_t i = 0; i < groupSize; ++i) peak = std::max(peak, std::fabs(w[i]));
            const float scale = peak > 0.0f ? peak / 7.0f : 1.0f;
            q.scales[r * groups + g] = scale;
            for (std::int64_t i = 0; i < groupSize; ++i) {
                const auto v = static_cast<int>(std::clamp(std::nearbyint(w[i] / scale), -8.0f, 7.0f));
                // Elements are numbered across the whole matrix, without padding between rows.
                // With 5 columns, row 1 starts at index 5, the high nibble of byte 2.
                const std::int64_t index = r * cols + g * groupSize + i;
                // Keeps the low four bits of the two's complement value: −3 becomes 0x0d, which
                // int4At reads back as 13 − 16 = −3.
                const auto nibble = static_cast<std::uint8_t>(v & 0x0f);
                q.packed[index >> 1] |= (index & 1) != 0 ? static_cast<std::uint8_t>(nibble << 4) : nibble;
            }
        }
    }
    return q;
}

Int8Rows int4ToInt8Rows(const std::uint8_t* packed, std::span<const float> groupScales, std::int64_t rows,
                        std::int64_t cols, std::int64_t groupSize) {
    const std::int64_t groups = cols / groupSize;
    Int8Rows q = sizedRows(rows, cols);
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* scales = groupScales.data() + r * groups;
        float coarsest = 0.0f;
        for (std::int64_t g = 0; g < groups; ++g) coarsest = std::max(coarsest, std::fabs(scales[g]));
        // The largest 4-bit magnitude, 8, in the coarsest group maps to 127. For group scales 0.5
        // and 0.25 the row scale is 4 / 127, and code 3 of the finer group (0.75) becomes 24,
        // about 0.756.
        const float scale = coarsest > 0.0f ? coarsest * 8.0f / 127.0f : 1.0f;
        if (!std::isfinite(scale)) throw std::range_error("4-bit weight scales too large for 8-bit rows");
        q.scales[r] = scale;
        // Relative to the coarsest group, so no product overflows on the way.
        const float unit = coarsest > 0.0f ? 127.0f / 8.0f / coarsest : 0.0f;
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::int64_t index = r * cols + c;
            // The group scale keeps its sign here, while the row scale came from magnitudes, so a
            // negative group scale flips the stored codes instead.
            const float ratio = scales[c / groupSize] * unit;
            q.values[index] = nearestInt8(static_cast<float>(int4At(packed, index)) * ratio);
        }
    }
    return q;
}

ActivationQuantization activationQuantization(float lo, float hi) noexcept {
    // Widening the range to include 0 keeps the zero point within 0...255, so a real 0 has an
    // exact code.
    lo = std::min(lo, 0.0f);
    hi = std::max(hi, 0.0f);
    ActivationQuantization q;
    // The negated comparison also catches NaN bounds. These, an empty range and one whose width
    // overflows keep the default scale 1 and zero point 0.
    if (!(hi > lo) || !std::isfinite(hi - lo)) return q;
    // For [−1, 4.1] the scale is 0.02 and the zero point 50, so 1.0 is later coded as 100.
    q.scale = (hi - lo) / 255.0f;
    q.zeroPoint = static_cast<std::int32_t>(std::clamp(std::nearbyint(-lo / q.scale), 0.0f, 255.0f));
    return q;
}

namespace {

// The portable loops. The AVX-512 kernels below give the same codes, except that
// their fused multiply-add may round a value lying exactly between two codes the
// other way (as the compiler may also contract the portable loop).
__attribute__((target_clones("avx2", "default"))) void quantizePortable(const float* x, std::int64_t n, float inv,
                                                                        float zero, std::uint8_t* out) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) {
        float v = x[i] * inv + zero;
        v = v < 0.0f ? 0.0f : v;  // NaN stays NaN and converts to 0 below
        v = v > 255.0f ? 255.0f : v;
        out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
    }
}

__attribute__((target_clones("avx2", "default"))) void bfloat16Portable(const float* x, std::int64_t n,
                                                                        std::uint16_t* out) noexcept {
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(x[i]);
        // NaN bypasses the rounding, whose carry could turn 0x7fffffff into −0. Setting 0x40 keeps
        // the mantissa non-zero when the payload sat only in the dropped bits.
        const bool nan = (bits & 0x7fffffffu) > 0x7f800000u;
        // Adding the lowest kept bit sends ties to even: 0x3f808000 gives 0x3f80, while 0x3f818000
        // gives 0x3f82. A carry may run into the exponent, so the largest finite float becomes
        // infinity.
        const std::uint32_t rounded = (bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16;
        out[i] = static_cast<std::uint16_t>(nan ? (bits >> 16) | 0x40u : rounded);
    }
}

// GCC 12 warns inside its own AVX-512 narrowing intrinsics (their undefined
// pass-through operands); the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The compiler's vectorisation of the loops above keeps the clamps as compares
// and blends on 256-bit halves; these run 16 lanes with min/max and the
// saturating narrowing stores, several times faster on the encoder's inputs.
__attribute__((target("avx512f"))) void quantizeAvx512(const float* x, std::int64_t n, float inv, float zero,
                                                       std::uint8_t* out) noexcept {
    const __m512 scale = _mm512_set1_ps(inv), shift = _mm512_set1_ps(zero);
    const __m512 floor = _mm512_setzero_ps(), ceiling = _mm512_set1_ps(255.0f);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), scale, shift);
        // max returns its second operand for a NaN: NaN becomes 0, as in the portable loop.
        v = _mm512_min_ps(_mm512_max_ps(v, floor), ceiling);
        // The narrowing keeps the low byte of each lane, which loses nothing after the clamp to
        // 0...255.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(v)));
    }
    if (i < n) {
        // One bit per remaining value, 1 to 15 of them: for n = 35, three are left and the mask is
        // 0b111. The masked load and store leave memory past n untouched.
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1u);
        __m512 v = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, x + i), scale, shift);
        v = _mm512_min_ps(_mm512_max_ps(v, floor), ceiling);
        _mm512_mask_cvtepi32_storeu_epi8(out + i, tail, _mm512_cvttps_epi32(v));
    }
}

// bfloat16 of each lane's float, in the low half of its 32 bits.
__attribute__((target("avx512f"))) __m512i bfloat16Lanes(__m512i bits) noexcept {
    const __m512i magnitude = _mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff));
    const __mmask16 nan = _mm512_cmpgt_epu32_mask(magnitude, _mm512_set1_epi32(0x7f800000));
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
    __m512i rounded = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(bits, _mm512_set1_epi32(0x7fff)), odd), 16);
    const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40));
    return _mm512_mask_mov_epi32(rounded, nan, quiet);
}

__attribute__((target("avx512f"))) void bfloat16Avx512(const float* x, std::int64_t n, std::uint16_t* out) noexcept {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i lanes = bfloat16Lanes(_mm512_castps_si512(_mm512_loadu_ps(x + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(lanes));
    }
    if (i < n) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512i bits = _mm512_castps_si512(_mm512_maskz_loadu_ps(tail, x + i));
        _mm512_mask_cvtepi32_storeu_epi16(out + i, tail, bfloat16Lanes(bits));
    }
}

#pragma GCC diagnostic pop

// The AVX-512 kernels may run only after this returns true, since other CPUs lack their
// instructions. The static is initialised once, even with concurrent first calls.
bool hasAvx512() noexcept {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

}  // namespace

void quantizeActivations(const float* x, std::int64_t n, const ActivationQuantization& q,
                         std::uint8_t* out) noexcept {
    // q.scale must not be zero; the reciprocal replaces a division per element.
    const float inv = 1.0f / q.scale;
    const float zero = static_cast<float>(q.zeroPoint) + 0.5f;  // + 0.5 and truncation round half up
    if (hasAvx512()) {
        quantizeAvx512(x, n, inv, zero, out);
    } else {
        quantizePortable(x, n, inv, zero, out);
    }
}

// Both kernels work on the bit patterns with integer arithmetic, so the output does not depend on
// which one runs.
void toBFloat16(const float* x, std::int64_t n, std::uint16_t* out) noexcept {
    if (hasAvx512()) {
        bfloat16Avx512(x, n, out);
    } else {
        bfloat16Portable(x, n, out);
    }
}

}  // namespace tessarine::ml
