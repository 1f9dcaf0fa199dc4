#include "runtime/dnnl/ScreenedLogits.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/VectorMath.h"
#include "runtime/dnnl/Int8MatrixVector.h"

// This file is compiled with -ffp-contract=off, as Int8MatrixVector.cpp is, so a
// recomputed row rounds exactly as the full product rounds it.

namespace tessarine::ml::dnnl_rt {

namespace {

// The 4-bit copy: blocks of 32 rows; a 64-byte line holds 4 inputs of each of
// them. Byte j of 32-bit lane l holds input 4g + j of row l in its low nibble
// (value + 8, so 0...15) and of row l + 16 in its high nibble (two's
// complement), so masking the byte gives the low row's value + 8 or 16 × the
// high row's value, both ready for the 8-bit dot-product instruction.
constexpr std::int64_t kRowsPerBlock = 32;
constexpr std::int64_t kLineBytes = 64;
constexpr std::int32_t kNibbleOffset = 8;
constexpr std::uint8_t kZeroPair = kNibbleOffset;  // both rows 0
// Float rounding of the approximation and of the full product, far above the
// few units in the last place either can be off.
constexpr float kRoundingSlack = 1e-5f;
// The margin of a row computed in full (it also marks it as such). A row's
// approximate margin is never 0: the residual deviation has a floor.
constexpr float kExact = 0.0f;
constexpr float kMarginFloor = 1e-30f;

struct AlignedDelete {
    void operator()(std::int8_t* p) const noexcept { ::operator delete[](p, std::align_val_t(64)); }
};

std::shared_ptr<std::int8_t> alignedFilled(std::int64_t bytes, std::uint8_t value) {
    auto* raw = static_cast<std::int8_t*>(::operator new[](static_cast<std::size_t>(bytes), std::align_val_t(64)));
    std::memset(raw, value, static_cast<std::size_t>(bytes));
    return std::shared_ptr<std::int8_t>(raw, AlignedDelete{});
}

/// What every row's approximation needs of the input.
struct ScreenArgs {
    const std::int8_t* nibbles;
    const std::uint8_t* q;
    std::int64_t groups, rows;
    const std::int32_t* nibbleSums;
    const float *stepScale, *residualMean, *residualSpread, *bias;
    std::int32_t offsetSum;  // 8 · Σ q
    std::int32_t zeroPoint;
    float xScale;
    float centredSum;   // Σ (q − zero point) over the real inputs
    float centredNorm;  // ‖q − zero point‖₂ over the real inputs
    float* y;
    float* margins;
};

/// The approximation and margin of one row from its 4-bit sum Σ q·w4; returns
/// the row's lower bound. The vector form below computes alike.
inline float approximateRow(const ScreenArgs& a, std::int64_t row, std::int32_t sum) noexcept {
    const std::int32_t centred = sum - a.zeroPoint * a.nibbleSums[row];
    const float u = static_cast<float>(centred) * a.stepScale[row];
    const float w = a.residualMean[row] * a.centredSum;
    const float b = a.bias != nullptr ? a.bias[row] : 0.0f;
    const float value = (u + w) * a.xScale + b;
    const float margin = a.xScale * (a.residualSpread[row] * a.centredNorm + kRoundingSlack * (std::fabs(u) + std::fabs(w))) +
                         kRoundingSlack * std::fabs(b) + kMarginFloor;
    a.y[row] = value;
    a.margins[row] = margin;
    return value - margin;
}

/// approximateRow for 16 rows from `row` on (those below a.rows).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512 approximateRows(const ScreenArgs& a,
                                                                                   std::int64_t row,
                                                                                   __m512i sum) noexcept {
    const std::int64_t valid = std::clamp<std::int64_t>(a.rows - row, 0, 16);
    const __mmask16 mask = static_cast<__mmask16>((1u << valid) - 1u);
    const __m512i sums = _mm512_maskz_loadu_epi32(mask, a.nibbleSums + row);
    const __m512i centred = _mm512_sub_epi32(sum, _mm512_mullo_epi32(sums, _mm512_set1_epi32(a.zeroPoint)));
    const __m512 u = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, centred), _mm512_maskz_loadu_ps(mask, a.stepScale + row));
    const __m512 w = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, a.residualMean + row), _mm512_set1_ps(a.centredSum));
    const __m512 b = a.bias != nullptr ? _mm512_maskz_loadu_ps(mask, a.bias + row) : _mm512_setzero_ps();
    const __m512 xs = _mm512_set1_ps(a.xScale), slack = _mm512_set1_ps(kRoundingSlack);
    const __m512 value = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(u, w), xs), b);
    __m512 spread = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, a.residualSpread + row), _mm512_set1_ps(a.centredNorm));
    spread = _mm512_add_ps(spread, _mm512_mul_ps(slack, _mm512_add_ps(_mm512_abs_ps(u), _mm512_abs_ps(w))));
    const __m512 margin = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(xs, spread), _mm512_mul_ps(slack, _mm512_abs_ps(b))),
                                        _mm512_set1_ps(kMarginFloor));
    _mm512_mask_storeu_ps(a.y + row, mask, value);
    _mm512_mask_storeu_ps(a.margins + row, mask, margin);
    return _mm512_mask_blend_ps(mask, _mm512_set1_ps(-std::numeric_limits<float>::infinity()),
                                _mm512_sub_ps(value, margin));
}

/// Both halves of a block from their dot-product sums: the low rows' sums carry
/// 8 · Σ q, the high rows' are 16 × the value.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512 finishBlock(const ScreenArgs& a, std::int64_t block,
                                                                                __m512i low, __m512i high) noexcept {
    const std::int64_t row = block * kRowsPerBlock;
    const __m512 first = approximateRows(a, row, _mm512_sub_epi32(low, _mm512_set1_epi32(a.offsetSum)));
    const __m512 second = approximateRows(a, row + 16, _mm512_maskz_srai_epi32(0xffff, high, 4));
    return _mm512_maskz_max_ps(0xffff, first, second);
}

// Blocks [first, last) of the 4-bit pass; returns the largest lower bound.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) float vnniScreen(const ScreenArgs& a, std::int64_t first,
                                                                         std::int64_t last) noexcept {
    const std::int32_t* x32 = reinterpret_cast<const std::int32_t*>(a.q);
    const std::int64_t stride = a.groups * kLineBytes;
    const __m512i lowNibbles = _mm512_set1_epi8(0x0f), highNibbles = _mm512_set1_epi8(static_cast<char>(0xf0));
    __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    std::int64_t b = first;
    for (; b + 4 <= last; b += 4) {
        const std::int8_t* w = a.nibbles + b * stride;
        __m512i l0 = _mm512_setzero_si512(), l1 = l0, l2 = l0, l3 = l0;
        __m512i h0 = l0, h1 = l0, h2 = l0, h3 = l0;
        for (std::int64_t g = 0; g < a.groups; ++g) {
            const __m512i x = _mm512_set1_epi32(x32[g]);
            const std::int8_t* line = w + g * kLineBytes;
            const __m512i v0 = _mm512_load_si512(line), v1 = _mm512_load_si512(line + stride),
                          v2 = _mm512_load_si512(line + 2 * stride), v3 = _mm512_load_si512(line + 3 * stride);
            l0 = _mm512_dpbusd_epi32(l0, x, _mm512_and_si512(v0, lowNibbles));
            l1 = _mm512_dpbusd_epi32(l1, x, _mm512_and_si512(v1, lowNibbles));
            l2 = _mm512_dpbusd_epi32(l2, x, _mm512_and_si512(v2, lowNibbles));
            l3 = _mm512_dpbusd_epi32(l3, x, _mm512_and_si512(v3, lowNibbles));
            h0 = _mm512_dpbusd_epi32(h0, x, _mm512_and_si512(v0, highNibbles));
            h1 = _mm512_dpbusd_epi32(h1, x, _mm512_and_si512(v1, highNibbles));
            h2 = _mm512_dpbusd_epi32(h2, x, _mm512_and_si512(v2, highNibbles));
            h3 = _mm512_dpbusd_epi32(h3, x, _mm512_and_si512(v3, highNibbles));
        }
        lowest = _mm512_maskz_max_ps(0xffff, lowest, finishBlock(a, b, l0, h0));
        lowest = _mm512_maskz_max_ps(0xffff, lowest, finishBlock(a, b + 1, l1, h1));
        lowest = _mm512_maskz_max_ps(0xffff, lowest, finishBlock(a, b + 2, l2, h2));
        lowest = _mm512_maskz_max_ps(0xffff, lowest, finishBlock(a, b + 3, l3, h3));
    }
    for (; b < last; ++b) {
        const std::int8_t* w = a.nibbles + b * stride;
        __m512i l = _mm512_setzero_si512(), h = l;
        for (std::int64_t g = 0; g < a.groups; ++g) {
            const __m512i x = _mm512_set1_epi32(x32[g]);
            const __m512i v = _mm512_load_si512(w + g * kLineBytes);
            l = _mm512_dpbusd_epi32(l, x, _mm512_and_si512(v, lowNibbles));
            h = _mm512_dpbusd_epi32(h, x, _mm512_and_si512(v, highNibbles));
        }
        lowest = _mm512_maskz_max_ps(0xffff, lowest, finishBlock(a, b, l, h));
    }
    // Through memory: GCC 12 warns about its own reduction helpers.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, lowest);
    return *std::max_element(lanes, lanes + 16);
}

float portableScreen(const ScreenArgs& a, std::int64_t first, std::int64_t last) noexcept {
    float lowest = -std::numeric_limits<float>::infinity();
    for (std::int64_t b = first; b < last; ++b) {
        const auto* w = reinterpret_cast<const std::uint8_t*>(a.nibbles + b * a.groups * kLineBytes);
        std::int32_t sum[kRowsPerBlock] = {};
        for (std::int64_t g = 0; g < a.groups; ++g) {
            const std::uint8_t* x = a.q + 4 * g;
            const std::uint8_t* line = w + g * kLineBytes;
            for (std::int64_t l = 0; l < 16; ++l) {
                for (int j = 0; j < 4; ++j) {
                    const std::uint8_t byte = line[4 * l + j];
                    sum[l] += x[j] * ((byte & 0x0f) - kNibbleOffset);
                    sum[l + 16] += x[j] * (static_cast<std::int8_t>(byte & 0xf0) / 16);
                }
            }
        }
        for (std::int64_t r = 0; r < kRowsPerBlock && b * kRowsPerBlock + r < a.rows; ++r) {
            lowest = std::max(lowest, approximateRow(a, b * kRowsPerBlock + r, sum[r]));
        }
    }
    return lowest;
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int32_t vnniDot(const std::uint8_t* q,
                                                                             const std::int8_t* row,
                                                                             std::int64_t bytes) noexcept {
    __m512i s = _mm512_setzero_si512(), t = s;
    std::int64_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        s = _mm512_dpbusd_epi32(s, _mm512_load_si512(q + i), _mm512_load_si512(row + i));
        t = _mm512_dpbusd_epi32(t, _mm512_load_si512(q + i + 64), _mm512_load_si512(row + i + 64));
    }
    if (i < bytes) s = _mm512_dpbusd_epi32(s, _mm512_load_si512(q + i), _mm512_load_si512(row + i));
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, _mm512_add_epi32(s, t));
    std::int32_t sum = 0;
    for (const std::int32_t lane : lanes) sum += lane;
    return sum;
}

std::int32_t portableDot(const std::uint8_t* q, const std::int8_t* row, std::int64_t bytes) noexcept {
    std::int32_t sum = 0;
    for (std::int64_t i = 0; i < bytes; ++i) sum += q[i] * row[i];
    return sum;
}

// Indices of the rows whose upper bound reaches `lowest`, ascending. A NaN
// compares as reaching it: such a row is computed in full rather than dropped.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int64_t vnniCandidates(const float* y,
                                                                                   const float* margins,
                                                                                   std::int64_t rows, float lowest,
                                                                                   std::int32_t* out) noexcept {
    const __m512 bound = _mm512_set1_ps(lowest);
    const __m512i step = _mm512_set1_epi32(16);
    __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::int64_t count = 0, r = 0;
    for (; r + 16 <= rows; r += 16) {
        const __m512 upper = _mm512_add_ps(_mm512_loadu_ps(y + r), _mm512_loadu_ps(margins + r));
        const __mmask16 keep = _mm512_cmp_ps_mask(upper, bound, _CMP_NLT_UQ);
        _mm512_mask_compressstoreu_epi32(out + count, keep, index);
        count += __builtin_popcount(keep);
        index = _mm512_add_epi32(index, step);
    }
    for (; r < rows; ++r) {
        if (!(y[r] + margins[r] < lowest)) out[count++] = static_cast<std::int32_t>(r);
    }
    return count;
}

std::int64_t portableCandidates(const float* y, const float* margins, std::int64_t rows, float lowest,
                                std::int32_t* out) noexcept {
    std::int64_t count = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        if (!(y[r] + margins[r] < lowest)) out[count++] = static_cast<std::int32_t>(r);
    }
    return count;
}

}  // namespace

ScreenedLogits::ScreenedLogits(const Int8Rows& weights, std::vector<float> bias, std::int64_t screened)
    : out_(weights.rows), in_(weights.cols), screened_(std::clamp<std::int64_t>(screened, 0, weights.rows)),
      scales_(weights.scales), bias_(std::move(bias)) {
    rowBytes_ = (in_ + 63) / 64 * 64;
    groups_ = (in_ + 3) / 4;
    blocks_ = (screened_ + kRowsPerBlock - 1) / kRowsPerBlock;
    rows_ = alignedFilled(out_ * rowBytes_, 0);
    nibbles_ = alignedFilled(std::max<std::int64_t>(1, blocks_ * groups_ * kLineBytes), kZeroPair);
    rowSums_.assign(static_cast<std::size_t>(out_), 0);
    nibbleSums_.assign(static_cast<std::size_t>(screened_), 0);
    stepScale_.assign(static_cast<std::size_t>(screened_), 0.0f);
    residualMean_.assign(static_cast<std::size_t>(screened_), 0.0f);
    residualSpread_.assign(static_cast<std::size_t>(screened_), 0.0f);
    auto* lines = reinterpret_cast<std::uint8_t*>(nibbles_.get());
    for (std::int64_t r = 0; r < out_; ++r) {
        const std::int8_t* row = weights.values.data() + r * in_;
        std::memcpy(rows_.get() + r * rowBytes_, row, static_cast<std::size_t>(in_));
        std::int32_t sum = 0;
        int largest = 0;
        for (std::int64_t c = 0; c < in_; ++c) {
            sum += row[c];
            largest = std::max(largest, std::abs(static_cast<int>(row[c])));
        }
        rowSums_[r] = sum;
        if (r >= screened_) continue;
        // 15 levels (−7...7) over the row's own range.
        const double step = largest > 0 ? largest / 7.0 : 1.0;
        std::int32_t nibbleSum = 0;
        double residualSum = 0.0, residualSquares = 0.0;
        const std::int64_t lane = r % kRowsPerBlock % 16;
        const bool high = r % kRowsPerBlock >= 16;
        std::uint8_t* block = lines + (r / kRowsPerBlock) * groups_ * kLineBytes + lane * 4;
        for (std::int64_t c = 0; c < in_; ++c) {
            const int w4 = static_cast<int>(std::lround(row[c] / step));
            const double residual = row[c] - step * w4;
            nibbleSum += w4;
            residualSum += residual;
            residualSquares += residual * residual;
            std::uint8_t& byte = block[(c / 4) * kLineBytes + c % 4];
            if (high) {
                byte = static_cast<std::uint8_t>((byte & 0x0f) | ((w4 & 0x0f) << 4));
            } else {
                byte = static_cast<std::uint8_t>((byte & 0xf0) | (w4 + kNibbleOffset));
            }
        }
        const double mean = residualSum / static_cast<double>(in_);
        const double deviation = std::sqrt(std::max(0.0, residualSquares / static_cast<double>(in_) - mean * mean));
        const double scale = weights.scales[r];
        nibbleSums_[r] = nibbleSum;
        stepScale_[r] = static_cast<float>(scale * step);
        residualMean_[r] = static_cast<float>(scale * mean);
        // The float rounding of the residual mean itself is covered by a floor
        // of a thousandth of an 8-bit step.
        residualSpread_[r] = static_cast<float>(kMarginSigmas * std::fabs(scale) * std::max(deviation, 1e-3));
    }
}

float ScreenedLogits::exactLogit(const std::uint8_t* q, const ActivationQuantization& params,
                                 std::int64_t row) const noexcept {
    const std::int8_t* values = rows_.get() + row * rowBytes_;
    const std::int32_t acc = vnniStepKernels() ? vnniDot(q, values, rowBytes_) : portableDot(q, values, rowBytes_);
    // The order of Int8MatrixVector's finishing: centre, × row scale, × input scale, + bias.
    const std::int32_t centred = acc - params.zeroPoint * rowSums_[static_cast<std::size_t>(row)];
    float v = static_cast<float>(centred) * scales_[static_cast<std::size_t>(row)] * params.scale;
    if (!bias_.empty()) v += bias_[static_cast<std::size_t>(row)];
    return v;
}

ScreenedLogits::Scratch::Scratch(std::int64_t screenedRows)
    : margins(static_cast<std::size_t>(screenedRows)), candidates(static_cast<std::size_t>(screenedRows)) {}

ScreenedLogits::Result ScreenedLogits::forward(const float* x, float* y, Scratch& scratch, int threads) const noexcept {
    alignas(64) std::uint8_t q[Int8MatrixVector::kMaxInputs + 64];
    const ActivationQuantization params = quantiseStepInput(x, in_, rowBytes_, q);
    std::int32_t sum = 0;
    double squares = 0.0;
    for (std::int64_t i = 0; i < in_; ++i) {
        sum += q[i];
        const double centred = static_cast<double>(q[i]) - params.zeroPoint;
        squares += centred * centred;
    }
    const ScreenArgs args{nibbles_.get(),
                          q,
                          groups_,
                          screened_,
                          nibbleSums_.data(),
                          stepScale_.data(),
                          residualMean_.data(),
                          residualSpread_.data(),
                          bias_.empty() ? nullptr : bias_.data(),
                          kNibbleOffset * sum,
                          params.zeroPoint,
                          params.scale,
                          static_cast<float>(static_cast<double>(sum) - static_cast<double>(params.zeroPoint) * in_),
                          static_cast<float>(std::sqrt(squares)),
                          y,
                          scratch.margins.data()};
    const bool vnni = vnniStepKernels();
    auto screen = [&](std::int64_t first, std::int64_t last) {
        if (first >= last) return -std::numeric_limits<float>::infinity();
        return vnni ? vnniScreen(args, first, last) : portableScreen(args, first, last);
    };
    float lowest = -std::numeric_limits<float>::infinity();
    constexpr std::int64_t kParallelWork = std::int64_t{1} << 18;
    if (threads <= 1 || screened_ * in_ < kParallelWork) {
        lowest = screen(0, blocks_);
    } else {
#pragma omp parallel num_threads(threads) reduction(max : lowest)
        {
            const int count = omp_get_num_threads();
            const int index = omp_get_thread_num();
            const std::int64_t quads = (blocks_ + 3) / 4;
            const std::int64_t per = (quads + count - 1) / count;
            const std::int64_t first = std::min(blocks_, per * index * 4);
            lowest = std::max(lowest, screen(first, std::min(blocks_, first + per * 4)));
        }
    }

    // The rows that can still be the best, then their 8-bit rows fetched ahead
    // (they are scattered over a matrix far larger than the caches) and computed.
    Result result;
    float* margins = scratch.margins.data();
    float best = -std::numeric_limits<float>::infinity();
    auto recompute = [&](float threshold) {
        std::int32_t* candidates = scratch.candidates.data();
        const std::int64_t count = vnni ? vnniCandidates(y, margins, screened_, threshold, candidates)
                                        : portableCandidates(y, margins, screened_, threshold, candidates);
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int8_t* row = rows_.get() + candidates[i] * rowBytes_;
            for (std::int64_t line = 0; line < rowBytes_; line += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(row + line), _MM_HINT_T1);
            }
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int32_t r = candidates[i];
            if (margins[r] == kExact) continue;  // computed in an earlier round
            y[r] = exactLogit(q, params, r);
            margins[r] = kExact;
            ++result.recomputed;
            if (y[r] > best || (y[r] == best && r < result.best) || result.recomputed == 1) {
                best = y[r];
                result.best = r;
            }
        }
    };
    recompute(lowest);
    // The probability 1 / S with S = Σ exp(y − best) has a standard deviation
    // of about sd(S) / S², each approximate row's deviation being its margin
    // over kMarginSigmas. When three of those exceed the tolerance (a close
    // second left approximate with a wide margin), the rows near the best are
    // computed in full too.
    vmath::SumWithSpread s = vmath::sumExpWithSpread(y, margins, screened_, best);
    auto loose = [](const vmath::SumWithSpread& total) {
        return 3.0 * std::sqrt(total.variance) / kMarginSigmas / (total.sum * total.sum) > kProbabilityTolerance;
    };
    if (loose(s)) {
        recompute(best - kProbabilityWindow);
        s = vmath::sumExpWithSpread(y, margins, screened_, best);
    }
    result.sumExp = s.sum;
    for (std::int64_t r = screened_; r < out_; ++r) y[r] = exactLogit(q, params, r);
    return result;
}

}  // namespace tessarine::ml::dnnl_rt
