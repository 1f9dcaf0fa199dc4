// Activations (element-wise, some with per-channel parameters) and softmax.

#include <cmath>

#include "runtime/VectorMath.h"
#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

// Used as a template argument, so each activation gets its own kernel type and the choice of
// formula is a constant inside the element loop.
enum class Act {
    relu, relu6, sigmoid, silu, softplus, softsign, geluExact, geluTanh, geluSigmoid,
    leakyRelu, elu, thresholdedRelu, clampedRelu, linear, scaledTanh, sigmoidHard,
};

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Computes one element. Formulas without parameters ignore alpha and beta, so all kernels can call
// it in the same way.
template <Act A> inline float activate(float v, float alpha, float beta) {
    switch (A) {
        case Act::relu: return v > 0.0f ? v : 0.0f;
        case Act::relu6: return std::min(std::max(v, 0.0f), 6.0f);
        case Act::sigmoid: return sigmoid(v);
        case Act::silu: return v * sigmoid(v);
        // Equal to log(1 + exp(v)), but the exponent is never positive. For v = 100, exp(v) would
        // overflow a float, while this form gives a tiny term plus 100.
        case Act::softplus: return std::log1p(std::exp(-std::fabs(v))) + std::max(v, 0.0f);
        case Act::softsign: return v / (1.0f + std::fabs(v));
        case Act::geluExact: return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
        case Act::geluTanh: {
            const float a = 0.7978845608028654f * (v + 0.044715f * v * v * v);
            return 0.5f * v * (1.0f + std::tanh(a));
        }
        case Act::geluSigmoid: return v * sigmoid(1.702f * v);
        case Act::leakyRelu: return v < 0.0f ? v * alpha : v;
        case Act::elu: return v < 0.0f ? alpha * (std::exp(v) - 1.0f) : v;
        // The threshold itself passes: with alpha = 1, an input of 1 stays 1 and 0.99 becomes 0.
        case Act::thresholdedRelu: return v >= alpha ? v : 0.0f;
        // The first term handles positive values, the second negative ones. With alpha = 0.1 and
        // beta = 6, an input of 8 gives 6 + 0 = 6 and -2 gives 0 - 0.2 = -0.2.
        case Act::clampedRelu: return std::min(std::max(v, 0.0f), beta) + std::min(std::min(v, 0.0f) * alpha, beta);
        case Act::linear: return alpha * v + beta;
        case Act::scaledTanh: return alpha * std::tanh(beta * v);
        // A straight line cut to the range 0 to 1: with alpha = 0.2 and beta = 0.5, an input of 1
        // gives 0.7 and 5 gives 1.5, cut to 1.
        case Act::sigmoidHard: return std::min(std::max(alpha * v + beta, 0.0f), 1.0f);
    }
    // The cases above cover all values of Act; this only gives the function a return on every
    // path.
    return v;
}

// Element-wise kernel for one formula. plan() reads the parameters once into the State, and run()
// only reads that State, so concurrent predictions can share it.
template <Act A> class ActivationKernel final : public OpKernel {
public:
    struct State final : StepState {
        float alpha = 0.0f, beta = 0.0f;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        // Integer input gives an fp32 result, since the formulas work in float; a floating-point
        // type is kept.
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, x.shape);
        auto s = std::make_unique<State>();
        // A parameter the operation does not have stays 0, so a linear activation without beta is
        // just alpha * v.
        if (ctx.has("alpha")) s->alpha = static_cast<float>(ctx.floatParam("alpha"));
        if (ctx.has("beta")) s->beta = static_cast<float>(ctx.floatParam("beta"));
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const std::int64_t n = x.count();
        float* o = out.f32();
        // Integer elements cannot be read through f32(), so they are converted one at a time and
        // the float paths below are skipped.
        if (x.storage() == Storage::i32) {
            for (std::int64_t i = 0; i < n; ++i) o[i] = activate<A>(static_cast<float>(x.i32()[i]), s.alpha, s.beta);
            return;
        }
        const float* in = x.f32();
        if constexpr (A == Act::relu || A == Act::silu) {
            // The vmath routines for these two work in place, so the input is first copied to the
            // output. If both already share memory the copy is left out, as memcpy must not be
            // given overlapping ranges.
            if (o != in) std::memcpy(o, in, static_cast<std::size_t>(n) * sizeof(float));
            ops::parallelFor(n, n * 8, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
                if constexpr (A == Act::relu) vmath::relu(o + b, e - b);
                else vmath::silu(o + b, e - b);
            });
            return;
        }
        if constexpr (A == Act::sigmoid) {
            // sigmoid(v) = 1 · sigmoid(v): the gated-linear-unit kernel with a = 1.
            ops::parallelFor(n, n * 8, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) o[i] = 1.0f;
                vmath::glu(o + b, in + b, o + b, e - b);
            });
            return;
        }
        ops::parallelFor(n, n * 16, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
            // Each element depends only on the input at the same index, so the ranges can run in
            // any order and the output may share the input's memory.
            for (std::int64_t i = b; i < e; ++i) o[i] = activate<A>(in[i], s.alpha, s.beta);
        });
    }
};

// The mode is settled at load by choosing a kernel type, so run() need not look at it and an
// unknown mode is reported before any prediction.
std::unique_ptr<OpKernel> makeGelu(LoadContext& ctx) {
    const std::string mode = ctx.stringParam("mode", "EXACT");
    if (mode == "EXACT") return std::make_unique<ActivationKernel<Act::geluExact>>();
    if (mode == "TANH_APPROXIMATION") return std::make_unique<ActivationKernel<Act::geluTanh>>();
    if (mode == "SIGMOID_APPROXIMATION") return std::make_unique<ActivationKernel<Act::geluSigmoid>>();
    throw OpError("unknown gelu mode '" + mode + "'");
}

/// prelu and softplus_parametric: parameters per channel (axis 1).
class ChannelActivationKernel final : public OpKernel {
public:
    explicit ChannelActivationKernel(bool softplus) : softplus_(softplus) {}
    struct State final : StepState {
        std::vector<float> alpha, beta;
        ops::AxisSplit split;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() < 3) ctx.fail("x must have rank 3 or more");
        auto s = std::make_unique<State>();
        // Splits the shape around the channel axis: [2, 3, 4, 5] gives outer 2, size 3 and inner 4
        // * 5 = 20.
        s->split = ops::splitAt(x.shape, 1);
        s->alpha = ctx.requireConstant("alpha")->floatValues();
        if (softplus_) s->beta = ctx.requireConstant("beta")->floatValues();
        // run() indexes both lists by channel without a check, so their lengths must be right
        // here. A single value for all channels is refused unless there is just one channel.
        if (static_cast<std::int64_t>(s->alpha.size()) != s->split.size ||
            (softplus_ && static_cast<std::int64_t>(s->beta.size()) != s->split.size)) {
            ctx.fail("alpha (and beta) must have one value per channel");
        }
        ctx.output(0, x.dtype, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        for (std::int64_t o = 0; o < s.split.outer; ++o) {
            for (std::int64_t c = 0; c < s.split.size; ++c) {
                const float a = s.alpha[static_cast<std::size_t>(c)];
                const float b = softplus_ ? s.beta[static_cast<std::size_t>(c)] : 0.0f;
                // Start of one channel's block. With outer 2, size 3 and inner 20, o = 1 and c = 2
                // give (1 * 3 + 2) * 20 = 100.
                const std::int64_t base = (o * s.split.size + c) * s.split.inner;
                for (std::int64_t i = 0; i < s.split.inner; ++i) {
                    const float v = x.f32()[base + i];
                    // For prelu only negative values are scaled: with a = 0.25, -4 becomes -1 and
                    // 4 stays 4.
                    out.f32()[base + i] = softplus_ ? a * std::log1p(std::exp(v * b)) : (v < 0.0f ? v * a : v);
                }
            }
        }
    }

private:
    bool softplus_;
};

/// softmax, and log_softmax computed as log-sum-exp (stable where log(softmax) is not).
class SoftmaxKernel final : public OpKernel {
public:
    explicit SoftmaxKernel(bool log) : log_(log) {}
    struct State final : StepState {
        ops::AxisSplit split;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() == 0) ctx.fail("x must have rank 1 or more");
        // The default is the last axis. There the inner size is 1, so plain softmax can take the
        // short path in run().
        const std::size_t axis = ops::normalizeAxis(ctx, ctx.intParam("axis", -1), x.shape.rank());
        auto s = std::make_unique<State>();
        s->split = ops::splitAt(x.shape, axis);
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const ops::AxisSplit sp = ctx.stateAs<State>().split;
        const float* in = x.f32();
        float* o = out.f32();
        // A line is one run of values along the softmax axis. Lines share no elements, so they can
        // be spread over threads.
        const std::int64_t lines = sp.outer * sp.inner;
        ops::parallelFor(lines, lines * sp.size * 8, ctx.threads(), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t line = begin; line < end; ++line) {
                const std::int64_t base = (line / sp.inner) * sp.size * sp.inner + line % sp.inner;
                const std::int64_t stride = sp.inner;
                // vmath::softmax takes adjacent values and works in place, so it serves only a
                // stride of 1 and needs the input copied over, unless both tensors share memory.
                if (stride == 1 && !log_) {
                    if (o + base != in + base) std::memcpy(o + base, in + base, static_cast<std::size_t>(sp.size) * sizeof(float));
                    vmath::softmax(o + base, sp.size);
                    continue;
                }
                // Subtracting the largest value makes the greatest exponent 0, so exp() cannot
                // overflow for finite input and the sum is at least 1. Two inputs of 1000 give 1 +
                // 1 = 2 and a result of 0.5 each.
                float peak = -std::numeric_limits<float>::infinity();
                for (std::int64_t k = 0; k < sp.size; ++k) peak = std::max(peak, in[base + k * stride]);
                double sum = 0.0;
                for (std::int64_t k = 0; k < sp.size; ++k) sum += std::exp(static_cast<double>(in[base + k * stride] - peak));
                if (log_) {
                    // log(sum of exp(x)) equals peak + log(sum of exp(x - peak)). For two inputs
                    // of 1000 the shift is about 1000.693, so both results are about -0.693. Peak
                    // and sum are finished before the first write, so the output may share the
                    // input's memory.
                    const float shift = peak + static_cast<float>(std::log(sum));
                    for (std::int64_t k = 0; k < sp.size; ++k) o[base + k * stride] = in[base + k * stride] - shift;
                } else {
                    const double inv = 1.0 / sum;
                    for (std::int64_t k = 0; k < sp.size; ++k) {
                        o[base + k * stride] = static_cast<float>(std::exp(static_cast<double>(in[base + k * stride] - peak)) * inv);
                    }
                }
            }
        });
    }

private:
    bool log_;
};

// For activations whose kernel type is known from the operation name alone, with nothing to decide
// at load.
template <Act A> void add(KernelRegistry& r, const char* name) { r.add(name, simpleKernel<ActivationKernel<A>>()); }

}  // namespace

// Ties operation names to kernel factories. gelu has its own factory because its mode picks one of
// three kernel types; the last four entries share two classes, told apart by the constructor flag,
// so swapping a flag would swap the operations.
void registerActivationOps(KernelRegistry& r) {
    add<Act::relu>(r, "relu");
    add<Act::relu6>(r, "relu6");
    add<Act::sigmoid>(r, "sigmoid");
    add<Act::silu>(r, "silu");
    add<Act::softplus>(r, "softplus");
    add<Act::softsign>(r, "softsign");
    add<Act::leakyRelu>(r, "leaky_relu");
    add<Act::elu>(r, "elu");
    add<Act::thresholdedRelu>(r, "thresholded_relu");
    add<Act::clampedRelu>(r, "clamped_relu");
    add<Act::linear>(r, "linear_activation");
    add<Act::scaledTanh>(r, "scaled_tanh");
    add<Act::sigmoidHard>(r, "sigmoid_hard");
    r.add("gelu", makeGelu);
    r.add("prelu", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<ChannelActivationKernel>(false); });
    r.add("softplus_parametric", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<ChannelActivationKernel>(true); });
    r.add("softmax", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<SoftmaxKernel>(false); });
    r.add("log_softmax", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<SoftmaxKernel>(true); });
}

}  // namespace tessarine::ml::mil
