/*
 * Multiplies an 8-bit weight matrix by one float vector in integer arithmetic and scales the sums
 * back to float. The constructor packs the weights once into blocks of 16 rows; each forward call
 * quantises its input into a stack buffer, picks the VNNI or portable kernel, and runs it over all
 * blocks or over one block range per thread. Both kernels read the same packed bytes and remove
 * the input's zero point with the row sums computed at construction. The activation runs last, on
 * the rows each range has just written.
 */
#include "runtime/dnnl/Int8MatrixVector.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "runtime/VectorMath.h"

namespace tessarine::ml::dnnl_rt {

namespace {

constexpr std::int64_t kRowsPerBlock = 16;
constexpr std::int64_t kBlockBytes = 64;  // 16 rows × 4 inputs

std::atomic<bool> portableOnly{false};

bool cpuHasVnni() noexcept {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vnni");
    return has;
}

// Borrowed pointers into the matrix, the caller's output and forward's stack buffer; they are
// valid only during that call, and threads share one instance read-only.
struct KernelArgs {
    const std::int8_t* packed;
    const std::uint8_t* x;  // quantised input, `groups` quadruples
    std::int64_t groups, out;
    const std::int32_t* rowSums;
    const float* scales;
    const float* bias;
    float xScale;
    std::int32_t zeroPoint;
    float* y;
};

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void finishBlock(const KernelArgs& a, std::int64_t block,
                                                                              __m512i acc) noexcept {
    const std::int64_t row = block * kRowsPerBlock;
    // The last block may be partly filled: with out = 40, block 2 starts at row 32 and has 8 valid
    // rows, so the mask is 0xFF. The masked loads and store then stay within arrays of exactly out
    // elements. A full block shifts by 16 in 32-bit arithmetic and gives 0xFFFF.
    const std::int64_t valid = std::min<std::int64_t>(kRowsPerBlock, a.out - row);
    const __mmask16 mask = static_cast<__mmask16>((1u << valid) - 1u);
    const __m512i sums = _mm512_maskz_loadu_epi32(mask, a.rowSums + row);
    acc = _mm512_sub_epi32(acc, _mm512_mullo_epi32(sums, _mm512_set1_epi32(a.zeroPoint)));
    __m512 v = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, acc), _mm512_maskz_loadu_ps(mask, a.scales + row));
    v = _mm512_mul_ps(v, _mm512_set1_ps(a.xScale));
    if (a.bias != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, a.bias + row));
    _mm512_mask_storeu_ps(a.y + row, mask, v);
}

// Rows [16·first, 16·last) of the product. Each block's accumulator is
// Σ q_x · q_w over the padded inputs (padding weights are 0), so
// y = scale_w · scale_x · (acc − zero_point · Σ q_w) + b.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnniBlocks(const KernelArgs& a, std::int64_t first,
                                                                        std::int64_t last) noexcept {
    // Four consecutive input bytes are broadcast as one 32-bit value, so every row lane multiplies
    // its own four weights by the same four inputs.
    const std::int32_t* x32 = reinterpret_cast<const std::int32_t*>(a.x);
    const std::int64_t stride = a.groups * kBlockBytes;
    std::int64_t b = first;
    for (; b + 4 <= last; b += 4) {
        const std::int8_t* w = a.packed + b * stride;
        // Each of the four blocks has two accumulators, s for even groups and t for odd ones. The
        // eight independent chains let multiply-adds overlap instead of waiting for the previous
        // result; integer addition makes the split exact.
        __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
        __m512i t0 = s0, t1 = s0, t2 = s0, t3 = s0;
        std::int64_t g = 0;
        for (; g + 2 <= a.groups; g += 2) {
            const __m512i x0 = _mm512_set1_epi32(x32[g]);
            const __m512i x1 = _mm512_set1_epi32(x32[g + 1]);
            const std::int8_t* p = w + g * kBlockBytes;
            // The aligned loads need 64-byte addresses, which hold because the storage is 64-byte
            // aligned and every offset is a multiple of kBlockBytes.
            s0 = _mm512_dpbusd_epi32(s0, x0, _mm512_load_si512(p));
            s1 = _mm512_dpbusd_epi32(s1, x0, _mm512_load_si512(p + stride));
            s2 = _mm512_dpbusd_epi32(s2, x0, _mm512_load_si512(p + 2 * stride));
            s3 = _mm512_dpbusd_epi32(s3, x0, _mm512_load_si512(p + 3 * stride));
            t0 = _mm512_dpbusd_epi32(t0, x1, _mm512_load_si512(p + kBlockBytes));
            t1 = _mm512_dpbusd_epi32(t1, x1, _mm512_load_si512(p + stride + kBlockBytes));
            t2 = _mm512_dpbusd_epi32(t2, x1, _mm512_load_si512(p + 2 * stride + kBlockBytes));
            t3 = _mm512_dpbusd_epi32(t3, x1, _mm512_load_si512(p + 3 * stride + kBlockBytes));
        }
        // An odd group count leaves one quadruple, which goes into the s accumulators alone.
        if (g < a.groups) {
            const __m512i x0 = _mm512_set1_epi32(x32[g]);
            const std::int8_t* p = w + g * kBlockBytes;
            s0 = _mm512_dpbusd_epi32(s0, x0, _mm512_load_si512(p));
            s1 = _mm512_dpbusd_epi32(s1, x0, _mm512_load_si512(p + stride));
            s2 = _mm512_dpbusd_epi32(s2, x0, _mm512_load_si512(p + 2 * stride));
            s3 = _mm512_dpbusd_epi32(s3, x0, _mm512_load_si512(p + 3 * stride));
        }
        finishBlock(a, b, _mm512_add_epi32(s0, t0));
        finishBlock(a, b + 1, _mm512_add_epi32(s1, t1));
        finishBlock(a, b + 2, _mm512_add_epi32(s2, t2));
        finishBlock(a, b + 3, _mm512_add_epi32(s3, t3));
    }
    for (; b < last; ++b) {
        const std::int8_t* w = a.packed + b * stride;
        __m512i s = _mm512_setzero_si512();
        for (std::int64_t g = 0; g < a.groups; ++g) {
            s = _mm512_dpbusd_epi32(s, _mm512_set1_epi32(x32[g]), _mm512_load_si512(w + g * kBlockBytes));
        }
        finishBlock(a, b, s);
    }
}

void portableBlocks(const KernelArgs& a, std::int64_t first, std::int64_t last) noexcept {
    for (std::int64_t b = first; b < last; ++b) {
        const std::int8_t* w = a.packed + b * a.groups * kBlockBytes;
        std::int32_t acc[kRowsPerBlock] = {};
        for (std::int64_t g = 0; g < a.groups; ++g) {
            const std::uint8_t* x = a.x + 4 * g;
            const std::int8_t* p = w + g * kBlockBytes;
            for (std::int64_t r = 0; r < kRowsPerBlock; ++r) {
                // The products are formed in int, so nothing saturates. Even at kMaxInputs the sum
                // is at most 255 · 128 · 16384 = 534,773,760 in magnitude, which fits in 32 bits.
                acc[r] += x[0] * p[4 * r] + x[1] * p[4 * r + 1] + x[2] * p[4 * r + 2] + x[3] * p[4 * r + 3];
            }
        }
        const std::int64_t row = b * kRowsPerBlock;
        for (std::int64_t r = 0; r < kRowsPerBlock && row + r < a.out; ++r) {
            const std::int32_t centred = acc[r] - a.zeroPoint * a.rowSums[row + r];
            float v = static_cast<float>(centred) * a.scales[row + r] * a.xScale;
            if (a.bias != nullptr) v += a.bias[row + r];
            a.y[row + r] = v;
        }
    }
}

void activate(float* y, std::int64_t n, Activation activation) noexcept {
    if (activation == Activation::relu) vmath::relu(y, n);
    if (activation == Activation::silu) vmath::silu(y, n);
}

// Memory from the aligned operator new[] must be released by the matching aligned form, so the
// default deleter would not do.
struct AlignedDelete {
    void operator()(std::int8_t* p) const noexcept { ::operator delete[](p, std::align_val_t(64)); }
};

}  // namespace

void Int8MatrixVector::forcePortableKernel(bool portable) noexcept { portableOnly = portable; }

// Relaxed order is enough because the flag publishes no other data. The CPU test comes first, so
// clearing the flag cannot enable VNNI where it is absent.
bool vnniStepKernels() noexcept { return cpuHasVnni() && !portableOnly.load(std::memory_order_relaxed); }

ActivationQuantization quantiseStepInput(const float* x, std::int64_t in, std::int64_t padded,
                                         std::uint8_t* q) noexcept {
    float lo = 0.0f, hi = 0.0f;
    vmath::minMax(x, in, lo, hi);
    const ActivationQuantization params = activationQuantization(lo, hi);
    quantizeActivations(x, in, params, q);
    // Zeroing the tail gives the last quadruple defined bytes; the matching weights are zero too,
    // so it adds nothing to the sums.
    std::memset(q + in, 0, static_cast<std::size_t>(padded - in));
    return params;
}

Int8MatrixVector::Int8MatrixVector(const Int8Rows& weights, std::vector<float> bias)
    : out_(weights.rows), in_(weights.cols), scales_(weights.scales), bias_(std::move(bias)) {
    groups_ = (in_ + 3) / 4;
    blocks_ = (out_ + kRowsPerBlock - 1) / kRowsPerBlock;
    const auto bytes = static_cast<std::size_t>(blocks_ * groups_ * kBlockBytes);
    auto* raw = static_cast<std::int8_t*>(::operator new[](bytes, std::align_val_t(64)));
    // The shared_ptr takes ownership at once, so the block is freed if a later allocation in this
    // constructor throws.
    std::shared_ptr<std::int8_t> storage(raw, AlignedDelete{});
    std::memset(raw, 0, bytes);
    rowSums_.assign(static_cast<std::size_t>(out_), 0);
    for (std::int64_t r = 0; r < out_; ++r) {
        const std::int8_t* row = weights.values.data() + r * in_;
        // Row r goes to lane r % 16 of block r / 16, four bytes per lane. For r = 18 and c = 5 the
        // weight lands 73 bytes into block 1: 8 for lane 2, 64 for the second group and 1 within
        // the quadruple.
        std::int8_t* block = raw + (r / kRowsPerBlock) * groups_ * kBlockBytes + (r % kRowsPerBlock) * 4;
        std::int32_t sum = 0;
        for (std::int64_t c = 0; c < in_; ++c) {
            block[(c / 4) * kBlockBytes + c % 4] = row[c];
            sum += row[c];
        }
        rowSums_[r] = sum;
    }
    storage_ = std::move(storage);
}

void Int8MatrixVector::forward(const float* x, float* y, Activation activation, int threads) const noexcept {
    // Rounding the input up to a multiple of four adds at most 3 bytes, so the 4 spare bytes cover
    // in_ = kMaxInputs. A longer input would overrun the buffer; callers must keep within the
    // limit.
    alignas(64) std::uint8_t quantised[kMaxInputs + 4];
    const ActivationQuantization q = quantiseStepInput(x, in_, groups_ * 4, quantised);
    const KernelArgs args{storage_.get(), quantised, groups_, out_, rowSums_.data(), scales_.data(),
                          bias_.empty() ? nullptr : bias_.data(), q.scale, q.zeroPoint, y};
    // Read once per call, so all threads of one product use the same kernel even if the flag
    // changes meanwhile.
    const bool vnni = vnniStepKernels();
    auto run = [&](std::int64_t first, std::int64_t last) {
        if (first >= last) return;
        if (vnni) {
            vnniBlocks(args, first, last);
        } else {
            portableBlocks(args, first, last);
        }
        const std::int64_t begin = first * kRowsPerBlock, end = std::min(out_, last * kRowsPerBlock);
        activate(y + begin, end - begin, activation);
    };
    constexpr std::int64_t kParallelWork = std::int64_t{1} << 18;
    // A 512 × 512 matrix is exactly 2^18 products and is split; anything smaller stays on the
    // calling thread.
    if (threads <= 1 || out_ * in_ < kParallelWork) {
        run(0, blocks_);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        const int count = omp_get_num_threads();
        const int index = omp_get_thread_num();
        // Whole groups of four blocks per thread keep the four-stream loop busy.
        const std::int64_t quads = (blocks_ + 3) / 4;
        // With 40 blocks and 4 threads there are 10 quads, 3 per thread, giving ranges 0–12,
        // 12–24, 24–36 and 36–40. With 6 threads the share is 2 quads and the last thread gets
        // 40–40, which run skips.
        const std::int64_t per = (quads + count - 1) / count;
        const std::int64_t first = std::min(blocks_, per * index * 4);
        const std::int64_t last = std::min(blocks_, first + per * 4);
        run(first, last);
    }
}

}  // namespace tessarine::ml::dnnl_rt
