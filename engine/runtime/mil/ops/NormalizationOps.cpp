// layer_norm over any axes, batch_norm, instance_norm and l2_norm.

#include <cmath>

#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

/// Per-channel affine parameters read at plan time (constants).
std::vector<float> channelValues(const PlanContext& ctx, const char* name, std::int64_t count, float fallback) {
    // A missing parameter becomes a full vector of its neutral value, so the compute loops index
    // gamma and beta without testing whether they were given.
    if (!ctx.has(name)) return std::vector<float>(static_cast<std::size_t>(count), fallback);
    const ConstPtr c = ctx.requireConstant(name);
    if (c->isString() || c->count() != count) ctx.fail(std::string(name) + " must have " + std::to_string(count) + " values");
    return c->floatValues();
}

// Subtracts the mean of each group, divides by the root of its variance plus epsilon, then applies
// gamma and beta. The variance divides by the group size, not by one less. Plan sorts the axes
// into three cases for run: a trailing run of axes, a run with other dimensions after it, and
// scattered axes.
class LayerNormKernel final : public OpKernel {
public:
    struct State final : StepState {
        bool contiguous = true;           // the axes are a run of adjacent dimensions
        ops::AxisSplit split;              // around that run: outer, size (product of the run), inner
        std::vector<bool> normalised;      // general case: which axes
        Shape shape;
        // One value for each position inside a group, counted over the normalised axes in
        // row-major order.
        std::vector<float> gamma, beta;
        float epsilon = 1e-5f;
    };

    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::size_t rank = x.shape.rank();
        auto s = std::make_unique<State>();
        s->shape = x.shape;
        s->normalised.assign(rank, false);
        if (ctx.has("axes")) {
            // Marking flags makes repeated axes harmless: for rank 3, the axes 2 and -1 set the
            // same flag and its size is multiplied in once. A missing list means all axes, whereas
            // an empty list means none.
            for (std::int64_t a : ctx.intsParam("axes")) s->normalised[ops::normalizeAxis(ctx, a, rank)] = true;
        } else {
            s->normalised.assign(rank, true);
        }
        std::int64_t size = 1;
        // Starting first at rank marks that no axis has been found; last is inclusive.
        std::size_t first = rank, last = 0;
        for (std::size_t k = 0; k < rank; ++k) {
            if (!s->normalised[k]) continue;
            size *= x.shape[k];
            first = std::min(first, k);
            last = k;
        }
        if (first == rank) {
            // No axis: each element normalised on its own gives beta.
            first = last = 0;
            size = 1;
        }
        s->contiguous = true;
        // Axes 0 and 2 of a rank-3 input fail here because dimension 1 lies between them. With no
        // axis at all, dimension 0 is unmarked, so the general route runs with each element as its
        // own group. A scalar skips the loop and is handled as a row of one.
        for (std::size_t k = first; k <= last && first < rank; ++k) s->contiguous = s->contiguous && s->normalised[k];
        s->split.outer = 1;
        // For x [2, 8, 100] normalised over axis 1 the split is outer 2, size 8, inner 100. On the
        // general route only size is used.
        for (std::size_t k = 0; k < first; ++k) s->split.outer *= x.shape[k];
        s->split.size = size;
        s->split.inner = 1;
        for (std::size_t k = last + 1; k < rank; ++k) s->split.inner *= x.shape[k];
        s->gamma = channelValues(ctx, "gamma", size, 1.0f);
        s->beta = channelValues(ctx, "beta", size, 0.0f);
        s->epsilon = static_cast<float>(ctx.floatParam("epsilon", 1e-5));
        // Room for the two arrays of inner floats that run needs when dimensions follow the
        // normalised ones. This condition has to match the route run takes.
        if (s->contiguous && s->split.inner > 1) ctx.scratch(static_cast<std::size_t>(2 * s->split.inner) * sizeof(float));
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, x.shape);
        ctx.setState(std::move(s));
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        if (!s.contiguous) {
            runGeneral(x, y, s);
            return;
        }
        const auto [outer, size, inner] = s.split;
        if (inner == 1) {
            // Each row uses only its own statistics and writes only its own output, so the ranges
            // can run in parallel.
            ops::parallelFor(outer, outer * size * 4, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t o = b; o < e; ++o) normaliseRow(x.f32() + o * size, y.f32() + o * size, size, s);
            });
            return;
        }
        // The normalised axes come before others: accumulate whole rows of `inner`.
        float* mean = static_cast<float*>(ctx.scratch());
        // The second half of the scratch block reserved in plan.
        float* var = mean + inner;
        for (std::int64_t o = 0; o < outer; ++o) {
            const float* src = x.f32() + o * size * inner;
            float* dst = y.f32() + o * size * inner;
            // The scratch block is reused for each outer block, so sums from the previous one must
            // be cleared first.
            std::fill(mean, mean + inner, 0.0f);
            std::fill(var, var + inner, 0.0f);
            for (std::int64_t c = 0; c < size; ++c) {
#pragma omp simd
                for (std::int64_t i = 0; i < inner; ++i) mean[i] += src[c * inner + i];
            }
            const float inv = 1.0f / static_cast<float>(size);
            for (std::int64_t i = 0; i < inner; ++i) mean[i] *= inv;
            // The squared distances need the finished means, hence a second pass over the block.
            for (std::int64_t c = 0; c < size; ++c) {
#pragma omp simd
                for (std::int64_t i = 0; i < inner; ++i) {
                    const float d = src[c * inner + i] - mean[i];
                    var[i] += d * d;
                }
            }
            // From here on var holds the reciprocal of the deviation, so the last pass can
            // multiply. Epsilon keeps a constant group finite: with variance 0 and epsilon 1e-5
            // the factor is about 316.
            for (std::int64_t i = 0; i < inner; ++i) var[i] = 1.0f / std::sqrt(var[i] * inv + s.epsilon);
            for (std::int64_t c = 0; c < size; ++c) {
                // All elements of one row share the position c in their groups, and therefore the
                // same gamma and beta.
                const float g = s.gamma[static_cast<std::size_t>(c)], b = s.beta[static_cast<std::size_t>(c)];
#pragma omp simd
                for (std::int64_t i = 0; i < inner; ++i) dst[c * inner + i] = (src[c * inner + i] - mean[i]) * var[i] * g + b;
            }
        }
    }

private:
    static void normaliseRow(const float* src, float* dst, std::int64_t n, const State& s) {
        // Sums are kept in double so that long rows lose little precision. For the row 1, 3 the
        // mean is 2, the squares sum to 2 and the variance is 1, so the result is about -1, 1
        // before gamma and beta.
        double sum = 0.0;
        for (std::int64_t i = 0; i < n; ++i) sum += src[i];
        const float mean = static_cast<float>(sum / static_cast<double>(n));
        double sq = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double d = src[i] - mean;
            sq += d * d;
        }
        const float rstd = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(n) + s.epsilon));
        const float* g = s.gamma.data();
        const float* b = s.beta.data();
#pragma omp simd
        for (std::int64_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) * rstd * g[i] + b[i];
    }

    /// Axes that are not adjacent: group elements by their other coordinates.
    static void runGeneral(const Tensor& x, const Tensor& y, const State& s) {
        // Goes over the input three times, for the sums, for the squared distances and for the
        // output, because each pass needs the finished result of the one before for every group.
        const std::int64_t count = x.count();
        const std::size_t rank = s.shape.rank();
        std::int64_t groups = 1;
        for (std::size_t k = 0; k < rank; ++k) {
            if (!s.normalised[k]) groups *= s.shape[k];
        }
        std::vector<double> sum(static_cast<std::size_t>(groups), 0.0), sq(static_cast<std::size_t>(groups), 0.0);
        // Splits a flat position into a group number, from the axes that are kept, and a position
        // within the group, from the normalised ones. For shape [2, 3, 4] with axes 0 and 2,
        // position 17 is (1, 1, 1), which gives group 1 and position 1 * 4 + 1 = 5.
        auto locate = [&](std::int64_t flat, std::int64_t& group, std::int64_t& within) {
            group = 0;
            within = 0;
            std::int64_t gStride = 1, wStride = 1;
            for (std::size_t k = rank; k-- > 0;) {
                const std::int64_t c = flat % s.shape[k];
                flat /= s.shape[k];
                if (s.normalised[k]) {
                    within += c * wStride;
                    wStride *= s.shape[k];
                } else {
                    group += c * gStride;
                    gStride *= s.shape[k];
                }
            }
        };
        // The product of the normalised dimensions, which is the number of elements that fall into
        // each group.
        const double n = static_cast<double>(s.split.size);
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t g, w;
            locate(i, g, w);
            sum[static_cast<std::size_t>(g)] += x.f32()[i];
        }
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t g, w;
            locate(i, g, w);
            const double d = x.f32()[i] - sum[static_cast<std::size_t>(g)] / n;
            sq[static_cast<std::size_t>(g)] += d * d;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t g, w;
            locate(i, g, w);
            const double mean = sum[static_cast<std::size_t>(g)] / n;
            const double rstd = 1.0 / std::sqrt(sq[static_cast<std::size_t>(g)] / n + s.epsilon);
            // The statistics are looked up by group, but gamma and beta by the position within it.
            y.f32()[i] = static_cast<float>((x.f32()[i] - mean) * rstd * s.gamma[static_cast<std::size_t>(w)] +
                                            s.beta[static_cast<std::size_t>(w)]);
        }
    }
};

/// batch_norm (running statistics) and instance_norm (statistics of each instance).
class ChannelNormKernel final : public OpKernel {
public:
    // The flag is fixed at registration and decides whether plan folds stored statistics or run
    // measures them from the data.
    explicit ChannelNormKernel(bool instance) : instance_(instance) {}
    struct State final : StepState {
        ops::AxisSplit split;
        std::vector<float> scale, shift;  // batch norm: folded; instance norm: gamma, beta
        float epsilon = 1e-5f;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() < 2) ctx.fail("x must have rank 2 or more");
        auto s = std::make_unique<State>();
        // Dimension 1 holds the channels: x [2, 8, 100] gives outer 2, size 8 and inner 100. This
        // is why rank 2 is the least allowed.
        s->split = ops::splitAt(x.shape, 1);
        const std::int64_t c = s->split.size;
        s->epsilon = static_cast<float>(ctx.floatParam("epsilon", 1e-5));
        const std::vector<float> gamma = channelValues(ctx, "gamma", c, 1.0f);
        const std::vector<float> beta = channelValues(ctx, "beta", c, 0.0f);
        if (instance_) {
            s->scale = gamma;
            s->shift = beta;
        } else {
            // Without stored statistics the mean is 0 and the variance 1, which leaves little more
            // than gamma and beta.
            const std::vector<float> mean = channelValues(ctx, "mean", c, 0.0f);
            const std::vector<float> var = channelValues(ctx, "variance", c, 1.0f);
            for (std::size_t i = 0; i < static_cast<std::size_t>(c); ++i) {
                // Folds normalisation and affine step into one multiply and add. With gamma 2,
                // beta 1, mean 3, variance 4 and epsilon ignored, scale is 1 and shift is 1 - 3 =
                // -2; x = 5 then gives 3, the same as (5 - 3) / 2 * 2 + 1.
                const float scale = gamma[i] / std::sqrt(var[i] + s->epsilon);
                s->scale.push_back(scale);
                s->shift.push_back(beta[i] - mean[i] * scale);
            }
        }
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const auto [outer, channels, inner] = s.split;
        // The unit of parallel work is one channel of one batch entry. With 8 channels, oc = 11 is
        // channel 3 of entry 1.
        ops::parallelFor(outer * channels, outer * channels * inner * 3, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t oc = b; oc < e; ++oc) {
                const std::int64_t c = oc % channels;
                const float* src = x.f32() + oc * inner;
                float* dst = y.f32() + oc * inner;
                // Local copies, because instance norm changes them below while the state is shared
                // by all the ranges.
                float scale = s.scale[static_cast<std::size_t>(c)], shift = s.shift[static_cast<std::size_t>(c)];
                if (instance_) {
                    double sum = 0.0, sq = 0.0;
                    for (std::int64_t i = 0; i < inner; ++i) sum += src[i];
                    const double mean = sum / static_cast<double>(inner);
                    for (std::int64_t i = 0; i < inner; ++i) sq += (src[i] - mean) * (src[i] - mean);
                    const double rstd = 1.0 / std::sqrt(sq / static_cast<double>(inner) + s.epsilon);
                    // Shift must be updated before scale: it needs the plain gamma, and with the
                    // order reversed the factor rstd would be applied twice.
                    shift = static_cast<float>(shift - mean * rstd * scale);
                    scale = static_cast<float>(scale * rstd);
                }
#pragma omp simd
                for (std::int64_t i = 0; i < inner; ++i) dst[i] = src[i] * scale + shift;
            }
        });
    }

private:
    bool instance_;
};

// Scales each group to a Euclidean length of about one. A group spans the last three dimensions,
// or the whole tensor when the rank is three or less.
class L2NormKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::int64_t groups = 1, size = 1;
        float epsilon = 1e-6f;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        auto s = std::make_unique<State>();
        // For x [2, 3, 4, 5] one leading dimension remains, giving 2 groups of 60 elements.
        const std::size_t batchDims = x.shape.rank() >= 3 ? x.shape.rank() - 3 : 0;
        for (std::size_t k = 0; k < batchDims; ++k) s->groups *= x.shape[k];
        // A leading dimension of 0 makes groups 0, so the division is skipped; run then has
        // nothing to loop over.
        s->size = s->groups > 0 ? x.shape.count() / s->groups : 0;
        s->epsilon = static_cast<float>(ctx.floatParam("epsilon", 1e-6));
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        for (std::int64_t g = 0; g < s.groups; ++g) {
            const float* src = x.f32() + g * s.size;
            double sq = 0.0;
            for (std::int64_t i = 0; i < s.size; ++i) sq += static_cast<double>(src[i]) * src[i];
            // Epsilon is added inside the root, so a group of zeros yields zeros instead of
            // dividing by zero. For the values 3 and 4 the sum is 25 and the results are about 0.6
            // and 0.8.
            const float inv = static_cast<float>(1.0 / std::sqrt(sq + s.epsilon));
            for (std::int64_t i = 0; i < s.size; ++i) y.f32()[g * s.size + i] = src[i] * inv;
        }
    }
};

}  // namespace

void registerNormalizationOps(KernelRegistry& r) {
    r.add("layer_norm", simpleKernel<LayerNormKernel>());
    // One class serves both names: false uses the stored mean and variance, true measures them for
    // each instance.
    r.add("batch_norm", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<ChannelNormKernel>(false); });
    r.add("instance_norm", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<ChannelNormKernel>(true); });
    r.add("l2_norm", simpleKernel<L2NormKernel>());
}

}  // namespace tessarine::ml::mil
