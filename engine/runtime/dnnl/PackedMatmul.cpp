#include "runtime/dnnl/PackedMatmul.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "runtime/Quantization.h"
#include "runtime/VectorMath.h"
#include "runtime/dnnl/MatmulCache.h"

namespace tessarine::ml::dnnl_rt {

using dnnl::memory;
using dt = memory::data_type;

namespace {

dt inputType(MatmulPrecision p) {
    switch (p) {
        case MatmulPrecision::float32: return dt::f32;
        case MatmulPrecision::bfloat16: return dt::bf16;
        case MatmulPrecision::int8: return dt::u8;
    }
    return dt::f32;
}

dt weightType(MatmulPrecision p) {
    switch (p) {
        case MatmulPrecision::float32: return dt::f32;
        case MatmulPrecision::bfloat16: return dt::bf16;
        case MatmulPrecision::int8: return dt::s8;
    }
    return dt::f32;
}

void appendActivation(dnnl::post_ops& ops, Activation activation) {
    if (activation == Activation::relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    if (activation == Activation::silu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
}

// The row count the weight layout is probed with; the layout does not depend on it.
constexpr std::int64_t kProbeRows = 64;

// A folded bias is bias / (weight scale · input scale): kept below 1e35 by
// folding only biases within 1e20 of their row's scale and flooring the input's
// scale at 1e-15. The float sum (Σ q·w + folded bias) then rounds the result by
// at most a few ulps of the bias.
constexpr float kMaximumFoldedBias = 1e20f;
constexpr float kMinimumFoldedInputScale = 1e-15f;

}  // namespace

std::string_view matmulPrecisionName(MatmulPrecision precision) noexcept {
    switch (precision) {
        case MatmulPrecision::float32: return "float32";
        case MatmulPrecision::bfloat16: return "bfloat16";
        case MatmulPrecision::int8: return "int8";
    }
    return "float32";
}

bool cpuHasNativeBFloat16() noexcept {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bf16) == bf16;
}

PackedMatmul::PackedMatmul(const WeightMatrix& weights, std::span<const float> bias, MatmulPrecision precision,
                           ActivationRange range)
    : precision_(precision),
      eachRow_(precision == MatmulPrecision::int8 && range == ActivationRange::eachRow),
      out_(weights.out()),
      in_(weights.in()),
      bias_(bias.begin(), bias.end()) {
    const bool int8 = precision == MatmulPrecision::int8;
    if (int8) scales_ = weights.int8().scales;
    if (int8 && !eachRow_ && !bias_.empty()) {
        foldedBias_ = true;
        for (std::size_t n = 0; n < bias_.size(); ++n) {
            const float s = scales_[n];
            if (!(s > 0.0f) || !(std::fabs(bias_[n]) / s <= kMaximumFoldedBias)) foldedBias_ = false;
        }
    }
    if (eachRow_) {
        const std::int8_t* q = weights.int8().values.data();
        weightSums_.resize(static_cast<std::size_t>(out_));
        for (std::int64_t n = 0; n < out_; ++n) {
            std::int64_t sum = 0;
            for (std::int64_t k = 0; k < in_; ++k) sum += q[n * in_ + k];
            weightSums_[static_cast<std::size_t>(n)] = scales_[static_cast<std::size_t>(n)] * static_cast<float>(sum);
        }
    }
    const dnnl::engine& engine = cpuEngine();
    const memory::desc any({in_, out_}, weightType(precision), memory::format_tag::any);
    const memory::desc packed = primitiveDesc(kProbeRows, in_, out_, Activation::none, any).weights_desc();
    // W [out, in] row-major is Wᵀ [in, out] with strides (1, in).
    const void* source = int8 ? static_cast<const void*>(weights.int8().values.data())
                              : static_cast<const void*>(weights.floats());
    memory user(memory::desc({in_, out_}, int8 ? dt::s8 : dt::f32, memory::dims{1, in_}), engine,
                const_cast<void*>(source));
    weights_ = memory(packed, engine);
    dnnl::stream stream(engine);
    requireCodeSpace();
    dnnl::reorder(user, weights_).execute(stream, user, weights_);
    stream.wait();
}

dnnl::matmul::primitive_desc PackedMatmul::primitiveDesc(std::int64_t rows, std::int64_t ldx, std::int64_t ldy,
                                                         Activation activation,
                                                         const memory::desc& weights) const {
    const memory::desc src({rows, in_}, inputType(precision_), memory::dims{ldx, 1});
    const memory::desc dst({rows, out_}, dt::f32, memory::dims{ldy, 1});
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::post_ops ops;
    memory::desc bias;
    if (eachRow_) {
        // dst = scale_w[n] · Σ q_x · q_w; forwardEachRow applies the rows' own
        // scales and zero points, the bias and the activation afterwards.
        attr.set_output_scales(1 << 1, scales_);
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, bias, dst), attr, cpuEngine());
    }
    if (precision_ == MatmulPrecision::int8) {
        // dst = act(scale_w[n] · Σ (q_x − zero point) · q_w · scale_x + b[n]); the
        // bias goes after the scales, so it is a post-op rather than the
        // primitive's own (pre-scale) bias.
        attr.set_output_scales(1 << 1, scales_);
        attr.set_zero_points(DNNL_ARG_SRC, 0, {DNNL_RUNTIME_S32_VAL});
        ops.append_binary(dnnl::algorithm::binary_mul, memory::desc({1, 1}, dt::f32, memory::format_tag::ab));
        if (foldedBias_) {
            // oneDNN adds an int8 product's bias before the output scales.
            bias = memory::desc({1, out_}, dt::f32, memory::format_tag::ab);
        } else if (!bias_.empty()) {
            ops.append_binary(dnnl::algorithm::binary_add, memory::desc({1, out_}, dt::f32, memory::format_tag::ab));
        }
    } else if (!bias_.empty()) {
        bias = memory::desc({1, out_}, dt::f32, memory::format_tag::ab);
    }
    appendActivation(ops, activation);
    attr.set_post_ops(ops);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, bias, dst), attr, cpuEngine());
}

PackedMatmul::Entry PackedMatmul::entry(std::int64_t rows, std::int64_t ldx, std::int64_t ldy,
                                        Activation activation) const {
    const Key key{rows, ldx, ldy, static_cast<std::int64_t>(activation)};
    {
        std::lock_guard lock(mutex_);
        if (auto it = primitives_.find(key); it != primitives_.end()) return it->second;
    }
    // Made outside the lock: two threads may race to build the same entry, which
    // only costs the loser its work.
    requireCodeSpace();
    const auto pd = primitiveDesc(rows, ldx, ldy, activation, weights_.get_desc());
    Entry made{dnnl::matmul(pd), pd.scratchpad_desc()};
    std::lock_guard lock(mutex_);
    if (primitives_.size() >= kCapacity) primitives_.clear();
    return primitives_.emplace(key, std::move(made)).first->second;
}

void PackedMatmul::forward(const float* x, std::int64_t rows, std::int64_t ldx, float* y, std::int64_t ldy,
                           Activation activation) const {
    if (rows <= 0) return;
    if (eachRow_) {
        forwardEachRow(x, rows, ldx, y, ldy, activation);
        return;
    }
    const dnnl::engine& engine = cpuEngine();
    const bool converted = precision_ != MatmulPrecision::float32;
    const std::int64_t srcLd = converted ? in_ : ldx;
    const Entry e = entry(rows, srcLd, ldy, activation);
    const std::int64_t in = in_;

    void* src = const_cast<float*>(x);
    float* foldedBias = nullptr;
    float xScale = 1.0f;
    std::int32_t zeroPoint = 0;
    if (precision_ == MatmulPrecision::bfloat16) {
        auto* bf16 = reinterpret_cast<std::uint16_t*>(threadBuffer(ThreadBuffer::matmulInput, rows * in * 2));
#pragma omp parallel for schedule(static) if (rows * in > 65536)
        for (std::int64_t r = 0; r < rows; ++r) toBFloat16(x + r * ldx, in, bf16 + r * in);
        src = bf16;
    } else if (precision_ == MatmulPrecision::int8) {
        const std::size_t biasBytes = foldedBias_ ? static_cast<std::size_t>(out_) * sizeof(float) : 0;
        std::byte* buffer = threadBuffer(ThreadBuffer::matmulInput, biasBytes + static_cast<std::size_t>(rows * in));
        auto* folded = reinterpret_cast<float*>(buffer);
        auto* u8 = reinterpret_cast<std::uint8_t*>(buffer + biasBytes);
        float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
        ActivationQuantization q;
        // One parallel region for the range and the codes: a product's input is
        // small (a few hundred kB), so a second fork and join costs about as much
        // as the pass itself.
#pragma omp parallel if (rows * in > 65536)
        {
#pragma omp for schedule(static) reduction(min : lo) reduction(max : hi)
            for (std::int64_t r = 0; r < rows; ++r) {
                float a = 0.0f, b = 0.0f;
                vmath::minMax(x + r * ldx, in, a, b);
                lo = std::min(lo, a);
                hi = std::max(hi, b);
            }
#pragma omp single
            {
                q = activationQuantization(lo, hi);
                // Inputs this close to zero quantise to the zero point either way;
                // the floor keeps the folded bias (bias / scales) finite.
                if (foldedBias_) {
                    q.scale = std::max(q.scale, kMinimumFoldedInputScale);
                    for (std::int64_t n = 0; n < out_; ++n) folded[n] = bias_[n] / (scales_[n] * q.scale);
                }
            }
#pragma omp for schedule(static)
            for (std::int64_t r = 0; r < rows; ++r) quantizeActivations(x + r * ldx, in, q, u8 + r * in);
        }
        if (foldedBias_) foldedBias = folded;
        src = u8;
        xScale = q.scale;
        zeroPoint = q.zeroPoint;
    }

    const memory::desc srcDesc({rows, in}, inputType(precision_), memory::dims{srcLd, 1});
    const memory::desc dstDesc({rows, out_}, dt::f32, memory::dims{ldy, 1});
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(srcDesc, engine, src)},
                                         {DNNL_ARG_WEIGHTS, weights_},
                                         {DNNL_ARG_DST, memory(dstDesc, engine, y)}};
    const memory::desc rowOfBias({1, out_}, dt::f32, memory::format_tag::ab);
    float* bias = const_cast<float*>(bias_.data());
    if (precision_ == MatmulPrecision::int8) {
        args.emplace(DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_SRC,
                     memory({{1}, dt::s32, memory::format_tag::a}, engine, &zeroPoint));
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                     memory({{1, 1}, dt::f32, memory::format_tag::ab}, engine, &xScale));
        if (foldedBias_) {
            args.emplace(DNNL_ARG_BIAS, memory(rowOfBias, engine, foldedBias));
        } else if (!bias_.empty()) {
            args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(1) | DNNL_ARG_SRC_1, memory(rowOfBias, engine, bias));
        }
    } else if (!bias_.empty()) {
        args.emplace(DNNL_ARG_BIAS, memory(rowOfBias, engine, bias));
    }
    if (memory scratchpad = threadScratchpad(e.scratchpad)) args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
    dnnl::stream& stream = threadStream();
    e.primitive.execute(stream, args);
    stream.wait();
}

void PackedMatmul::forwardEachRow(const float* x, std::int64_t rows, std::int64_t ldx, float* y, std::int64_t ldy,
                                  Activation activation) const {
    // Row r is quantised as x ≈ (q − z_r) · s_r, so
    //   y[r, n] = s_r · scale_w[n] · Σk q[r, k] · w[n, k] − s_r · z_r · weightSums_[n] + b[n];
    // the primitive computes scale_w[n] · Σk q · w (no zero point: oneDNN takes one for all rows).
    const dnnl::engine& engine = cpuEngine();
    const std::int64_t in = in_;
    const Entry e = entry(rows, in, ldy, Activation::none);
    const std::size_t paramBytes = (static_cast<std::size_t>(rows) * 2 * sizeof(float) + 63) / 64 * 64;
    std::byte* buffer = threadBuffer(ThreadBuffer::matmulInput, paramBytes + static_cast<std::size_t>(rows * in));
    auto* rowScale = reinterpret_cast<float*>(buffer);
    float* rowShift = rowScale + rows;  // s_r · z_r
    auto* u8 = reinterpret_cast<std::uint8_t*>(buffer + paramBytes);
#pragma omp parallel for schedule(static) if (rows * in > 65536)
    for (std::int64_t r = 0; r < rows; ++r) {
        float lo = 0.0f, hi = 0.0f;
        vmath::minMax(x + r * ldx, in, lo, hi);
        const ActivationQuantization q = activationQuantization(lo, hi);
        quantizeActivations(x + r * ldx, in, q, u8 + r * in);
        rowScale[r] = q.scale;
        rowShift[r] = q.scale * static_cast<float>(q.zeroPoint);
    }

    const memory::desc srcDesc({rows, in}, dt::u8, memory::dims{in, 1});
    const memory::desc dstDesc({rows, out_}, dt::f32, memory::dims{ldy, 1});
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(srcDesc, engine, u8)},
                                         {DNNL_ARG_WEIGHTS, weights_},
                                         {DNNL_ARG_DST, memory(dstDesc, engine, y)}};
    if (memory scratchpad = threadScratchpad(e.scratchpad)) args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
    dnnl::stream& stream = threadStream();
    e.primitive.execute(stream, args);
    stream.wait();

    const float* sums = weightSums_.data();
    const float* bias = bias_.empty() ? nullptr : bias_.data();
    const std::int64_t out = out_;
#pragma omp parallel for schedule(static) if (rows * out > 65536)
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = y + r * ldy;
        const float scale = rowScale[r], shift = rowShift[r];
        if (bias != nullptr) {
#pragma omp simd
            for (std::int64_t n = 0; n < out; ++n) row[n] = scale * row[n] - shift * sums[n] + bias[n];
        } else {
#pragma omp simd
            for (std::int64_t n = 0; n < out; ++n) row[n] = scale * row[n] - shift * sums[n];
        }
        if (activation == Activation::relu) vmath::relu(row, out);
        if (activation == Activation::silu) vmath::silu(row, out);
    }
}

}  // namespace tessarine::ml::dnnl_rt
