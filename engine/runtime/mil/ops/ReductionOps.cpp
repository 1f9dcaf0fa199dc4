// The reduce_* family over any set of axes, and reduce_argmax / reduce_argmin.

#include <cmath>
#include <limits>

#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

// Used as a template argument, so each operation gets its own ReduceKernel and the switches on it
// depend on a compile-time constant.
enum class Reduce { sum, mean, max, min, prod, l1, l2, logSum, logSumExp, sumSquare };

/// Where the reduced elements of each output element are.
struct ReductionPlan final : StepState {
    std::vector<std::int64_t> keptStrides;   // per kept axis of the input (row-major of the kept shape)
    std::vector<std::int64_t> keptSizes;
    std::vector<std::int64_t> reducedOffsets;  // offsets of the reduced elements from the base
    // Product of the kept sizes; stays 1 when every axis is reduced.
    std::int64_t outputs = 1;
    bool trailing = false;                    // reduced elements are the contiguous tail of each row
};

// Splits the axes into kept and reduced ones and lists the offset of each reduced element once.
// Every output uses the same list, shifted by its own baseOffset. `reduced` needs one entry per
// axis of `shape`.
std::unique_ptr<ReductionPlan> planReduction(const Shape& shape, const std::vector<bool>& reduced) {
    auto p = std::make_unique<ReductionPlan>();
    const auto strides = denseStrides(shape);
    const std::size_t rank = shape.rank();
    std::vector<std::int64_t> redStrides, redSizes;
    for (std::size_t k = 0; k < rank; ++k) {
        if (reduced[k]) {
            redStrides.push_back(strides[k]);
            redSizes.push_back(shape[k]);
        } else {
            p->keptStrides.push_back(strides[k]);
            p->keptSizes.push_back(shape[k]);
            p->outputs *= shape[k];
        }
    }
    // With no reduced axis the count is 1 and the list holds the single offset 0, so each output
    // reduces one element. A reduced axis of size 0 makes the list empty, and Accumulator::result
    // then deals with n = 0.
    std::int64_t count = 1;
    for (std::int64_t s : redSizes) count *= s;
    p->reducedOffsets.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t rest = i, off = 0;
        // Reads i as a number whose digits are the reduced coordinates, last axis fastest. For
        // shape [2, 3, 4] reduced over axes 0 and 2, the strides are 12 and 1; i = 5 has digits
        // (1, 1) and gives offset 13.
        for (std::size_t k = redSizes.size(); k-- > 0;) {
            off += (rest % redSizes[k]) * redStrides[k];
            rest /= redSizes[k];
        }
        p->reducedOffsets[static_cast<std::size_t>(i)] = off;
    }
    // Reduced axes that are all the trailing ones: each output is one contiguous run.
    std::size_t firstReduced = rank;
    for (std::size_t k = 0; k < rank; ++k) {
        if (reduced[k]) {
            firstReduced = k;
            break;
        }
    }
    // For shape [2, 3, 4], axes {1, 2} count as trailing, while {1} does not because axis 2 is
    // kept. With nothing reduced the loop is skipped and the flag stays true, which fits a run of
    // one element.
    p->trailing = true;
    for (std::size_t k = firstReduced; k < rank; ++k) p->trailing = p->trailing && reduced[k];
    return p;
}

// Finds the first input element of output `out` by splitting the index into kept coordinates. For
// shape [2, 3, 4] reduced over axis 1, the kept sizes are [2, 4] and the strides [12, 1], so
// output 6 is (1, 2) and starts at 14. A kept size of 0 would divide by zero, but then there are
// no outputs to ask for.
inline std::int64_t baseOffset(const ReductionPlan& p, std::int64_t out) {
    std::int64_t off = 0;
    for (std::size_t k = p.keptSizes.size(); k-- > 0;) {
        off += (out % p.keptSizes[k]) * p.keptStrides[k];
        out /= p.keptSizes[k];
    }
    return off;
}

// Reducing [2, 3, 4] over axis 1 gives [2, 4], or [2, 1, 4] with keepDims. The element count is
// the same either way, so the kernels index their output without knowing which form was chosen.
Shape reducedShape(const Shape& shape, const std::vector<bool>& reduced, bool keepDims) {
    Shape out;
    for (std::size_t k = 0; k < shape.rank(); ++k) {
        if (!reduced[k]) {
            out.push(shape[k]);
        } else if (keepDims) {
            out.push(1);
        }
    }
    return out;
}

// plan() turns the axes into a ReductionPlan and run() evaluates it, feeding each output's
// elements to an Accumulator. The arithmetic is done in double for both storage kinds and
// converted when the result is stored.
template <Reduce R> class ReduceKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::size_t rank = x.shape.rank();
        // Without an `axes` parameter every axis starts out as reduced. With one, all start as
        // kept and the listed ones are switched on, so a repeated axis changes nothing and an
        // empty list reduces nothing.
        std::vector<bool> reduced(rank, !ctx.has("axes"));
        if (ctx.has("axes")) {
            for (std::int64_t a : ctx.intsParam("axes")) reduced[ops::normalizeAxis(ctx, a, rank)] = true;
        }
        const bool keepDims = ctx.boolParam("keep_dims", false);
        DType type = x.dtype;
        // These results are fractional in general, so integer input gets an fp32 output. The other
        // reductions keep the input's type.
        if (R == Reduce::mean || R == Reduce::l2 || R == Reduce::logSum || R == Reduce::logSumExp) {
            if (!isFloat(type)) type = DType::fp32;
        }
        ctx.output(0, type, reducedShape(x.shape, reduced, keepDims));
        ctx.setState(planReduction(x.shape, reduced));
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const auto& p = ctx.stateAs<ReductionPlan>();
        const std::int64_t n = static_cast<std::int64_t>(p.reducedOffsets.size());
        // The work estimate is the number of input elements read, so small reductions stay on the
        // calling thread. Each output is written by one thread, and the plan is just read.
        ops::parallelFor(p.outputs, p.outputs * n, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t o = b; o < e; ++o) {
                const std::int64_t base = baseOffset(p, o);
                double v;
                if (x.storage() == Storage::f32) {
                    const float* src = x.f32() + base;
                    // Both branches visit the same elements in the same order; the trailing case
                    // walks memory directly and needs no offset lookups.
                    v = p.trailing ? reduceRun(src, n) : reduceOffsets(src, p.reducedOffsets);
                } else {
                    const std::int32_t* src = x.i32() + base;
                    v = p.trailing ? reduceRun(src, n) : reduceOffsets(src, p.reducedOffsets);
                }
                if (y.storage() == Storage::f32) {
                    y.f32()[o] = static_cast<float>(v);
                } else {
                    // The conversion to integer drops any fraction.
                    y.i32()[o] = static_cast<std::int32_t>(v);
                }
            }
        });
    }

private:
    // Makes one pass to accumulate and hands result() a function for a second pass. That second
    // pass happens for logSumExp, whose shift is not known until all the elements have been seen.
    template <class T> static double reduceRun(const T* src, std::int64_t n) {
        Accumulator acc;
        for (std::int64_t i = 0; i < n; ++i) acc.add(static_cast<double>(src[i]));
        return acc.result(n, [&](double shift) {
            double s = 0.0;
            for (std::int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(src[i]) - shift);
            return s;
        });
    }
    // The same two passes as reduceRun, for elements scattered over the input; `src` must already
    // point at the output's base element.
    template <class T> static double reduceOffsets(const T* src, const std::vector<std::int64_t>& offsets) {
        Accumulator acc;
        for (std::int64_t off : offsets) acc.add(static_cast<double>(src[off]));
        return acc.result(static_cast<std::int64_t>(offsets.size()), [&](double shift) {
            double s = 0.0;
            for (std::int64_t off : offsets) s += std::exp(static_cast<double>(src[off]) - shift);
            return s;
        });
    }

    struct Accumulator {
        // Starts from the value that leaves the operation unchanged, so the first element needs no
        // special case: -infinity for max, +infinity for min, 1 for a product and 0 for the sums.
        double value = R == Reduce::max ? -std::numeric_limits<double>::infinity()
                     : R == Reduce::min ? std::numeric_limits<double>::infinity()
                     : R == Reduce::prod ? 1.0 : 0.0;
        // Largest element seen so far; used by logSumExp, which leaves `value` alone.
        double peak = -std::numeric_limits<double>::infinity();
        void add(double v) {
            switch (R) {
                case Reduce::sum:
                case Reduce::mean:
                case Reduce::logSum: value += v; break;
                case Reduce::max: value = std::max(value, v); break;
                case Reduce::min: value = std::min(value, v); break;
                case Reduce::prod: value *= v; break;
                case Reduce::l1: value += std::fabs(v); break;
                case Reduce::l2:
                case Reduce::sumSquare: value += v * v; break;
                // No exponential is taken here, as the shift that keeps it in range is still
                // unknown.
                case Reduce::logSumExp: peak = std::max(peak, v); break;
            }
        }
        // Turns the accumulated value into the final one. `sumExp(shift)` must return the sum of
        // exp(x - shift) over the same elements that were passed to add().
        template <class SumExp> double result(std::int64_t n, SumExp sumExp) const {
            switch (R) {
                // An empty mean gives 0 instead of dividing by zero.
                case Reduce::mean: return n > 0 ? value / static_cast<double>(n) : 0.0;
                case Reduce::l2: return std::sqrt(value);
                case Reduce::logSum: return std::log(value);
                // Subtracting the peak makes the largest exponent 0. For the inputs 1000 and 1000,
                // exp(1000) would overflow a double, while 1000 + log(1 + 1) gives about 1000.693.
                // With no elements the result is log(0), negative infinity.
                case Reduce::logSumExp: return n > 0 ? peak + std::log(sumExp(peak)) : -std::numeric_limits<double>::infinity();
                default: return value;
            }
        }
    };
};

// Finds the position of the largest or smallest element along one axis. plan() stores the shape as
// [outer, size, inner] and run() scans `size` candidates, `inner` elements apart, for each pair of
// outer and inner positions.
class ArgKernel final : public OpKernel {
public:
    explicit ArgKernel(bool max) : max_(max) {}
    struct State final : StepState {
        ops::AxisSplit split;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        // A scalar has no axis to search, and the default axis of -1 would be out of range for it.
        if (x.shape.rank() == 0) ctx.fail("x must have rank 1 or more");
        const std::size_t axis = ops::normalizeAxis(ctx, ctx.intParam("axis", -1), x.shape.rank());
        const bool keepDims = ctx.boolParam("keep_dims", false);
        std::vector<bool> reduced(x.shape.rank(), false);
        reduced[axis] = true;
        auto s = std::make_unique<State>();
        s->split = ops::splitAt(x.shape, axis);
        DType type = DType::int32;
        if (ctx.has("output_dtype")) {
            type = ops::dtypeParam(ctx, "output_dtype");
            // The results are positions, which run() writes through the 32-bit integer view of the
            // output, so a floating-point type can't be accepted.
            if (!isInteger(type)) ctx.fail("output_dtype must be an integer type");
        }
        ctx.output(0, type, reducedShape(x.shape, reduced, keepDims));
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const auto [outer, size, inner] = ctx.stateAs<State>().split;
        if (x.storage() == Storage::f32) {
            // The joint's argmax over thousands of logits runs every step.
            for (std::int64_t o = 0; o < outer; ++o) {
                for (std::int64_t i = 0; i < inner; ++i) {
                    // For shape [2, 3, 4] and axis 1, o = 1 and i = 2 start at 1 * 3 * 4 + 2 = 14,
                    // and the candidates are elements 14, 18 and 22. The result goes to output 1 *
                    // 4 + 2 = 6.
                    const float* v = x.f32() + o * size * inner + i;
                    y.i32()[o * inner + i] = static_cast<std::int32_t>(max_ ? firstBest<true>(v, size, inner)
                                                                            : firstBest<false>(v, size, inner));
                }
            }
            return;
        }
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t i = 0; i < inner; ++i) {
                const std::int64_t base = o * size * inner + i;
                std::int64_t best = 0;
                // Integer elements are compared as double, which holds every 32-bit integer
                // exactly, so large neighbouring values stay distinct.
                double bestValue = ops::valueAs<double>(x, base);
                for (std::int64_t k = 1; k < size; ++k) {
                    const double v = ops::valueAs<double>(x, base + k * inner);
                    // Ties keep the first index; NaN counts as the largest.
                    if (max_ ? (v > bestValue || (std::isnan(v) && !std::isnan(bestValue)))
                             : (v < bestValue || (std::isnan(v) && !std::isnan(bestValue)))) {
                        best = k;
                        bestValue = v;
                    }
                }
                y.i32()[o * inner + i] = static_cast<std::int32_t>(best);
            }
        }
    }

private:
    /// Index of the first largest (smallest) of n values `step` apart; NaN counts
    /// as the largest (and smallest), as in the general loop.
    template <bool Max> static std::int64_t firstBest(const float* v, std::int64_t n, std::int64_t step) noexcept {
        std::int64_t best = 0;
        float bestValue = v[0];
        // Comparisons with NaN are false, so a NaN in first place would never be replaced by a
        // number, yet a later NaN would still be returned below. Leaving here keeps the first
        // index.
        if (std::isnan(bestValue)) return 0;
        for (std::int64_t k = 1; k < n; ++k) {
            const float value = v[k * step];
            // The strict comparison keeps the earlier of equal values: the largest of 3, 7, 7 is
            // reported at index 1.
            if (Max ? value > bestValue : value < bestValue) {
                best = k;
                bestValue = value;
            } else if (std::isnan(value)) {
                // Nothing ranks above a NaN and the first one wins, so the scan can stop: 1, NaN,
                // 5 gives index 1 for both argmax and argmin.
                return k;
            }
        }
        return best;
    }

    // True for argmax, false for argmin; set at registration and the same for the kernel's whole
    // life.
    bool max_;
};

template <Reduce R> void add(KernelRegistry& r, const char* name) { r.add(name, simpleKernel<ReduceKernel<R>>()); }

}  // namespace

// Ties each operation name to its kernel. The reductions differ by template argument, whereas
// argmax and argmin share one class and differ by the flag passed here.
void registerReductionOps(KernelRegistry& r) {
    add<Reduce::sum>(r, "reduce_sum");
    add<Reduce::mean>(r, "reduce_mean");
    add<Reduce::max>(r, "reduce_max");
    add<Reduce::min>(r, "reduce_min");
    add<Reduce::prod>(r, "reduce_prod");
    add<Reduce::l1>(r, "reduce_l1_norm");
    add<Reduce::l2>(r, "reduce_l2_norm");
    add<Reduce::logSum>(r, "reduce_log_sum");
    add<Reduce::logSumExp>(r, "reduce_log_sum_exp");
    add<Reduce::sumSquare>(r, "reduce_sum_square");
    r.add("reduce_argmax", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<ArgKernel>(true); });
    r.add("reduce_argmin", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<ArgKernel>(false); });
}

}  // namespace tessarine::ml::mil
