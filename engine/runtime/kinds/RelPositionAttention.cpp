#include "runtime/kinds/RelPositionAttention.h"

#include <algorithm>
#include <cmath>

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

PositionProjection::PositionProjection(dnnl_rt::Linear projection) : projection_(std::move(projection)) {}

std::shared_ptr<const std::vector<float>> PositionProjection::rows(std::int64_t frames, const float*& first,
                                                                   int threads) const {
    std::shared_ptr<const Table> table;
    {
        std::lock_guard lock(mutex_);
        table = table_;
    }
    if (!table || table->reach < frames) table = grow((frames + kChunk - 1) / kChunk * kChunk, threads);
    first = table->values.data() + (table->reach - frames) * projection_.outFeatures();
    return {table, &table->values};
}

std::shared_ptr<const PositionProjection::Table> PositionProjection::grow(std::int64_t reach, int threads) const {
    // Held while computing: concurrent first predictions wait for one table
    // rather than each computing their own.
    std::lock_guard lock(mutex_);
    if (table_ && table_->reach >= reach) return table_;
    const std::int64_t d = projection_.outFeatures();
    const std::int64_t old = table_ ? table_->reach : 0;
    auto made = std::make_shared<Table>();
    made->reach = reach;
    made->values.resize(static_cast<std::size_t>(2 * reach * d));
    if (old > 0) std::copy(table_->values.begin(), table_->values.end(), made->values.begin() + (reach - old) * d);
    std::vector<float> encodings(static_cast<std::size_t>(kChunk * d));
    for (std::int64_t start = -reach; start < reach; start += kChunk) {
        if (start >= -old && start < old) continue;  // already in the old table
        // Rows of descending position, as the table stores them.
        for (std::int64_t i = 0; i < kChunk; ++i) sinusoid(start + kChunk - 1 - i, d, encodings.data() + i * d);
        float* dst = made->values.data() + (reach - start - kChunk) * d;
        projection_.forward(encodings.data(), kChunk, dst, Activation::none, threads);
    }
    table_ = std::move(made);
    return table_;
}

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
    positions_ = std::make_unique<PositionProjection>(
        dnnl_rt::Linear::load(weights, prefix + ".linear_pos", d_, d_, false, {}, options));
    const auto u = dnnl_rt::floatTensor(weights, prefix + ".pos_bias_u", {heads_, dk_});
    const auto v = dnnl_rt::floatTensor(weights, prefix + ".pos_bias_v", {heads_, dk_});
    biasU_.assign(u.begin(), u.end());
    biasV_.assign(v.begin(), v.end());
}

void RelPositionAttention::forward(const float* x, std::int64_t frames, float* out, EncoderWorkspace& work,
                                   int threads) const {
    const std::int64_t t = frames, d = d_, h = heads_, dk = dk_, span = 2 * frames - 1;
    float* qkv = reserveFloats(work.qkv, t * 3 * d);
    qkv_.forward(x, t, qkv, Activation::none, threads);
    const float* p = nullptr;
    const auto keepPositions = positions_->rows(t, p, threads);

    float* qu = reserveFloats(work.qu, t * d);
    float* qv = reserveFloats(work.qv, t * d);
    for (std::int64_t i = 0; i < t; ++i) {
        const float* q = qkv + i * 3 * d;
#pragma omp simd
        for (std::int64_t c = 0; c < d; ++c) {
            qu[i * d + c] = q[c] + biasU_[c];
            qv[i * d + c] = q[c] + biasV_[c];
        }
    }

    // Per head h: ac = (q + u) kᵀ [T, T] and bd = (q + v) pᵀ [T, 2T−1], as batched
    // products over strided views of the [T, d] rows.
    float* ac = reserveFloats(work.scores, h * t * t);
    float* bd = reserveFloats(work.positional, h * t * span);
    dnnl_rt::MatmulLayout l;
    l.batch = h;
    l.m = t;
    l.k = dk;
    l.n = t;
    l.srcStrides = {dk, d, 1};
    l.weiStrides = {dk, 1, 3 * d};
    l.dstStrides = {t * t, t, 1};
    products_.run(l, qu, qkv + d, nullptr, ac);
    l.n = span;
    l.weiStrides = {dk, 1, d};
    l.dstStrides = {t * span, span, 1};
    products_.run(l, qv, p, nullptr, bd);

    // Relative shift (column j of row i reads position i − j at index T−1−i+j),
    // scaling and softmax, in place over ac.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
#pragma omp parallel for schedule(static) if (h * t * t > 65536)
    for (std::int64_t row = 0; row < h * t; ++row) {
        const std::int64_t i = row % t;
        float* s = ac + row * t;
        const float* shifted = bd + row * span + (t - 1 - i);
#pragma omp simd
        for (std::int64_t j = 0; j < t; ++j) s[j] = (s[j] + shifted[j]) * scale;
        vmath::softmax(s, t);
    }

    // context [T, d] (head h in columns h·d_k ...) = weights · v
    float* context = reserveFloats(work.context, t * d);
    l.n = dk;
    l.k = t;
    l.srcStrides = {t * t, t, 1};
    l.weiStrides = {dk, 3 * d, 1};
    l.dstStrides = {dk, d, 1};
    products_.run(l, ac, qkv + 2 * d, nullptr, context);
    out_.forward(context, t, out, Activation::none, threads);
}

}  // namespace tessarine::ml::kinds
