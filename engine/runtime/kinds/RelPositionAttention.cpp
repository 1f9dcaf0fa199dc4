#include "runtime/kinds/RelPositionAttention.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "runtime/Quantization.h"
#include "runtime/VectorMath.h"

namespace tessarine::ml::kinds {

using dnnl_rt::Activation;

namespace {

/// Row `position` of the sinusoidal encoding into out[0..d).
void sinusoid(std::int64_t position, std::int64_t dModel, float* out) {
    for (std::int64_t m = 0; m < dModel / 2; ++m) {
        const double freq = std::exp(static_cast<double>(2 * m) * (-std::log(10000.0) / static_cast<double>(dModel)));
        const double angle = static_cast<double>(position) * freq;
        out[2 * m] = static_cast<float>(std::sin(angle));
        out[2 * m + 1] = static_cast<float>(std::cos(angle));
    }
}

}  // namespace

std::vector<float> relativePositions(std::int64_t frames, std::int64_t dModel) {
    std::vector<float> pe(static_cast<std::size_t>((2 * frames - 1) * dModel));
    for (std::int64_t r = 0; r < 2 * frames - 1; ++r) sinusoid(frames - 1 - r, dModel, pe.data() + r * dModel);
    return pe;
}

PositionProjection::PositionProjection(dnnl_rt::Linear projection, std::int64_t bfloat16Heads)
    : projection_(std::move(projection)), bfloat16Heads_(bfloat16Heads) {}

std::shared_ptr<const PositionProjection::Table> PositionProjection::rows(std::int64_t frames, std::int64_t& firstRow,
                                                                          int threads) const {
    std::shared_ptr<const Table> table;
    {
        std::lock_guard lock(mutex_);
        table = table_;
    }
    if (!table || table->reach < frames) table = grow((frames + kChunk - 1) / kChunk * kChunk, threads);
    firstRow = table->reach - frames;
    return table;
}

std::shared_ptr<const PositionProjection::Table> PositionProjection::grow(std::int64_t reach, int threads) const {
    // Held while computing: concurrent first predictions wait for one table
    // rather than each computing their own.
    std::lock_guard lock(mutex_);
    if (table_ && table_->reach >= reach) return table_;
    const std::int64_t d = projection_.outFeatures();
    const std::int64_t old = table_ ? table_->reach : 0;
    const std::int64_t rows = 2 * reach, shift = reach - old;  // old row i is new row i + shift
    const bool halves = bfloat16Heads_ > 0;
    const std::int64_t dk = halves ? d / bfloat16Heads_ : d;
    auto made = std::make_shared<Table>();
    made->reach = reach;
    if (halves) {
        // Only the bfloat16 rows are kept, head-major, so each head's product reads
        // contiguous rows (a strided view of the shared rows sends oneDNN to a
        // slower generic kernel).
        made->bfloat16.resize(static_cast<std::size_t>(rows * d));
        for (std::int64_t head = 0; old > 0 && head < bfloat16Heads_; ++head) {
            const std::uint16_t* from = table_->bfloat16.data() + head * 2 * old * dk;
            std::copy(from, from + 2 * old * dk, made->bfloat16.data() + (head * rows + shift) * dk);
        }
    } else {
        made->values.resize(static_cast<std::size_t>(rows * d));
        if (old > 0) std::copy(table_->values.begin(), table_->values.end(), made->values.begin() + shift * d);
    }
    std::vector<float> encodings(static_cast<std::size_t>(kChunk * d));
    std::vector<float> projected(halves ? static_cast<std::size_t>(kChunk * d) : 0);
    for (std::int64_t start = -reach; start < reach; start += kChunk) {
        if (start >= -old && start < old) continue;  // already in the old table
        // Rows of descending position, as the table stores them.
        for (std::int64_t i = 0; i < kChunk; ++i) sinusoid(start + kChunk - 1 - i, d, encodings.data() + i * d);
        const std::int64_t firstRow = reach - start - kChunk;
        float* dst = halves ? projected.data() : made->values.data() + firstRow * d;
        projection_.forward(encodings.data(), kChunk, dst, Activation::none, threads);
        for (std::int64_t head = 0; halves && head < bfloat16Heads_; ++head) {
            for (std::int64_t i = 0; i < kChunk; ++i) {
                toBFloat16(dst + i * d + head * dk, dk, made->bfloat16.data() + (head * rows + firstRow + i) * dk);
            }
        }
    }
    table_ = std::move(made);
    return table_;
}

namespace {

// Head-major copies of q + bias, k and v, as float32 or rounded to bfloat16.
void storeSum(const float* a, const float* b, std::int64_t n, float* out, float* /*scratch*/) {
#pragma omp simd
    for (std::int64_t c = 0; c < n; ++c) out[c] = a[c] + b[c];
}

void storeSum(const float* a, const float* b, std::int64_t n, std::uint16_t* out, float* scratch) {
    storeSum(a, b, n, scratch, nullptr);
    toBFloat16(scratch, n, out);
}

void store(const float* a, std::int64_t n, float* out) { std::copy(a, a + n, out); }
void store(const float* a, std::int64_t n, std::uint16_t* out) { toBFloat16(a, n, out); }

}  // namespace

RelPositionAttention::RelPositionAttention(const ModelWeights& weights, const std::string& prefix,
                                           std::int64_t dModel, std::int64_t heads,
                                           const dnnl_rt::LinearOptions& options)
    : d_(dModel), heads_(heads), dk_(dModel / heads) {
    std::vector<dnnl_rt::WeightMatrix> parts;
    std::vector<float> b;
    for (const char* name : {"linear_q", "linear_k", "linear_v"}) {
        parts.push_back(dnnl_rt::WeightMatrix::read(weights, prefix + "." + name + ".weight", d_, d_));
        const auto bias = dnnl_rt::floatTensor(weights, prefix + "." + name + ".bias", {d_});
        b.insert(b.end(), bias.begin(), bias.end());
    }
    qkv_ = dnnl_rt::Linear::create(dnnl_rt::WeightMatrix::stackRows(parts), std::move(b), options);
    out_ = dnnl_rt::Linear::load(weights, prefix + ".linear_out", d_, d_, true, {}, options);
    // bfloat16 operands round q, k and v to 8 significant bits: finer than the
    // 8-bit maps that make them, so only where those maps are not float32 already.
    bfloat16_ = dnnl_rt::cpuHasNativeBFloat16() && qkv_.arithmetic() != "float32";
    positions_ = std::make_unique<PositionProjection>(
        dnnl_rt::Linear::load(weights, prefix + ".linear_pos", d_, d_, false, {}, options), bfloat16_ ? heads_ : 0);
    const auto u = dnnl_rt::floatTensor(weights, prefix + ".pos_bias_u", {heads_, dk_});
    const auto v = dnnl_rt::floatTensor(weights, prefix + ".pos_bias_v", {heads_, dk_});
    biasU_.assign(u.begin(), u.end());
    biasV_.assign(v.begin(), v.end());
}

void RelPositionAttention::forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work,
                                   int threads) const {
    const std::int64_t t = frames, d = d_;
    float* qkv = reserveFloats(work.qkv, t * 3 * d);
    qkv_.forward(x, t, qkv, Activation::none, threads);
    std::int64_t firstRow = 0;
    const auto table = positions_->rows(t, firstRow, threads);
    if (bfloat16_) {
        // This call's positions of each head, copied to sit densely one head after
        // the other: oneDNN's blocked bfloat16 kernel takes only dense batches.
        const std::int64_t rows = 2 * table->reach, span = 2 * t - 1;
        std::uint16_t* halves = reserveHalves(work.headsBFloat16, 4 * t * d + heads_ * span * dk_);
        std::uint16_t* dense = halves + 4 * t * d;
        for (std::int64_t head = 0; head < heads_; ++head) {
            const std::uint16_t* from = table->bfloat16.data() + (head * rows + firstRow) * dk_;
            std::copy(from, from + span * dk_, dense + head * span * dk_);
        }
        const Positions<std::uint16_t> p{dense, {span * dk_, 1, dk_}};
        products(qkv, t, p, halves, reserveHalves(work.weightsBFloat16, heads_ * t * t), work);
    } else {
        // float32 weights are the softmax's own output, in place over the scores.
        const Positions<float> p{table->values.data() + firstRow * d, {dk_, 1, d}};
        products(qkv, t, p, reserveFloats(work.heads, 4 * t * d), reserveFloats(work.scores, heads_ * t * t), work);
    }
    out_.forward(work.context.data(), t, out, Activation::none, threads);
}

template <class Element>
void RelPositionAttention::products(const float* qkv, std::int64_t frames, const Positions<Element>& positions,
                                    Element* heads, Element* weights, EncoderWorkspace& work) const {
    constexpr bool kHalves = std::is_same_v<Element, std::uint16_t>;
    const std::int64_t t = frames, d = d_, h = heads_, dk = dk_, span = 2 * frames - 1;

    // [h, T, d_k] each: q + u, q + v, k, v. Contiguous heads let oneDNN use its
    // blocked kernels; strided per-head views of the [T, 3d] rows fall back to
    // a generic product two to three times slower.
    Element* qu = heads;
    Element* qv = heads + t * d;
    Element* k = heads + 2 * t * d;
    Element* v = heads + 3 * t * d;
#pragma omp parallel if (t * d > 65536)
    {
        std::vector<float> scratch(kHalves ? static_cast<std::size_t>(dk) : 0);
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < t; ++i) {
            const float* q = qkv + i * 3 * d;
            for (std::int64_t head = 0; head < h; ++head) {
                const std::int64_t at = (head * t + i) * dk, c = head * dk;
                storeSum(q + c, biasU_.data() + c, dk, qu + at, scratch.data());
                storeSum(q + c, biasV_.data() + c, dk, qv + at, scratch.data());
                store(q + d + c, dk, k + at);
                store(q + 2 * d + c, dk, v + at);
            }
        }
    }

    // Per head: ac = (q + u) kᵀ [T, T] and bd = (q + v) pᵀ [T, 2T−1].
    float* ac = reserveFloats(work.scores, h * t * t);
    // Also holds the per-head context below, which is wider for very short inputs.
    float* bd = reserveFloats(work.positional, h * t * std::max(span, dk));
    dnnl_rt::MatmulLayout l;
    l.operands = kHalves ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32;
    l.batch = h;
    l.m = t;
    l.k = dk;
    l.n = t;
    l.srcStrides = {t * dk, dk, 1};
    l.weiStrides = {t * dk, 1, dk};
    l.dstStrides = {t * t, t, 1};
    products_.run(l, qu, k, nullptr, ac);
    l.n = span;
    l.weiStrides = positions.strides;
    l.dstStrides = {t * span, span, 1};
    products_.run(l, qv, positions.first, nullptr, bd);

    // Relative shift (column j of row i reads position i − j at index T−1−i+j),
    // scaling and softmax over ac; the weights go to `weights` (ac itself in float32).
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
#pragma omp parallel for schedule(static) if (h * t * t > 65536)
    for (std::int64_t row = 0; row < h * t; ++row) {
        const std::int64_t i = row % t;
        float* s = ac + row * t;
        const float* shifted = bd + row * span + (t - 1 - i);
#pragma omp simd
        for (std::int64_t j = 0; j < t; ++j) s[j] = (s[j] + shifted[j]) * scale;
        vmath::softmax(s, t);
        if constexpr (kHalves) toBFloat16(s, t, weights + row * t);
    }

    // Per head weights · v [T, d_k], written head-major (a strided destination
    // also sends oneDNN to its generic kernel; bd is free again to hold them),
    // then gathered into context [T, d] with head h in columns h·d_k ...
    float* perHead = bd;
    l.n = dk;
    l.k = t;
    l.srcStrides = {t * t, t, 1};
    l.weiStrides = {t * dk, dk, 1};
    l.dstStrides = {t * dk, dk, 1};
    products_.run(l, weights, v, nullptr, perHead);
    float* context = reserveFloats(work.context, t * d);
#pragma omp parallel for schedule(static) if (t * d > 65536)
    for (std::int64_t i = 0; i < t; ++i) {
        for (std::int64_t head = 0; head < h; ++head) {
            const float* from = perHead + (head * t + i) * dk;
            std::copy(from, from + dk, context + i * d + head * dk);
        }
    }
}

}  // namespace tessarine::ml::kinds
