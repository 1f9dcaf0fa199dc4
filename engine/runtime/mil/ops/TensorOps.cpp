// Operations that make tensors from shapes and values: shape, fill, fill_like,
// range_1d, one_hot, band_part, cumsum, topk and argsort.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

// Gives the dimensions of x as a rank-1 int32 tensor. They are known once the shape of x is, so
// fold produces the result as a constant and run has nothing to write.
class ShapeKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        ctx.output(0, DType::int32, Shape{static_cast<std::int64_t>(ctx.input("x").shape.rank())});
    }
    void run(RunContext&) const override {}
    // fold reads the shape of x and not its elements, so x itself does not have to be a constant.
    bool foldsFromShapes() const override { return true; }
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const Shape& shape = ctx.input("x").shape;
        std::vector<std::int32_t> dims;
        for (std::size_t k = 0; k < shape.rank(); ++k) dims.push_back(static_cast<std::int32_t>(shape[k]));
        return {ConstValue::ints(DType::int32, Shape{static_cast<std::int64_t>(shape.rank())}, std::move(dims))};
    }
};

// Makes a constant with the same value in every element. Floating-point types are handed over as
// float and the others as int32, with the dtype passed alongside; for the integer types a fraction
// in value is cut off.
ConstPtr filled(DType dtype, const Shape& shape, double value) {
    if (isFloat(dtype)) return ConstValue::floats(dtype, shape, std::vector<float>(static_cast<std::size_t>(shape.count()), static_cast<float>(value)));
    return ConstValue::ints(dtype, shape, std::vector<std::int32_t>(static_cast<std::size_t>(shape.count()), static_cast<std::int32_t>(value)));
}

// Reads a list of dimensions and checks it before a Shape is built from it, as a Shape has room
// for kMaxRank axes. A dimension of 0 is accepted and means an empty tensor.
Shape shapeParam(const PlanContext& ctx, const char* name) {
    const std::vector<std::int64_t> dims = ctx.intsParam(name);
    if (dims.size() > kMaxRank) ctx.fail(std::string(name) + " has too many dimensions");
    for (std::int64_t d : dims) {
        if (d < 0) ctx.fail(std::string(name) + " has a negative dimension");
    }
    return Shape(std::span<const std::int64_t>(dims));
}

// Serves both fill and fill_like, which differ in where the shape comes from: the shape parameter
// or the shape of ref_tensor. The result is a constant built by fold, so run is empty.
class FillKernel final : public OpKernel {
public:
    explicit FillKernel(bool like) : like_(like) {}
    void plan(PlanContext& ctx) const override {
        // Calling fold here keeps the declared type and shape in step with the constant, at the
        // price of building the elements during planning.
        const auto folded = fold(ctx);
        ctx.output(0, folded[0]->dtype(), folded[0]->shape());
    }
    void run(RunContext&) const override {}
    bool foldsFromShapes() const override { return true; }
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const Shape shape = like_ ? ctx.input("ref_tensor").shape : shapeParam(ctx, "shape");
        const ConstPtr value = ctx.has("value") ? ctx.requireConstant("value") : nullptr;
        // A given value decides the element type. Without one the type declared by the program is
        // used and the elements are 0.
        const DType dtype = value ? value->dtype() : ctx.declaredOutput(0).dtype;
        return {filled(dtype, shape, value ? value->number(0) : 0.0)};
    }

private:
    bool like_;
};

// Counts from start towards end, which is excluded, in steps of step. Start 0, end 5 and step 2
// give ceil(2.5) = 3 elements: 0, 2, 4. Start 5, end 0 and step -2 also give 3: 5, 3, 1. Unlike
// fill, it depends on the values of its inputs, so it does not override foldsFromShapes.
class Range1dKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const auto folded = fold(ctx);
        ctx.output(0, folded[0]->dtype(), folded[0]->shape());
    }
    void run(RunContext&) const override {}
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr start = ctx.requireConstant("start");
        const double s = start->number(0), e = ctx.floatParam("end"), step = ctx.floatParam("step");
        if (step == 0.0 || !std::isfinite(s) || !std::isfinite(e) || !std::isfinite(step)) ctx.fail("range_1d needs a finite non-zero step");
        const double n = std::ceil((e - s) / step);
        // Tested while n is still a double, because converting a huge or infinite value to an
        // integer is undefined. A step that leads away from end makes n zero or negative, which
        // the next line turns into an empty range.
        if (n > 1e9) ctx.fail("range_1d would make more than 10^9 elements");
        const auto count = static_cast<std::int64_t>(std::max(0.0, n));
        const DType dtype = start->dtype();
        if (isFloat(dtype)) {
            std::vector<float> v(static_cast<std::size_t>(count));
            // Multiplying by i instead of adding step repeatedly keeps rounding errors from
            // building up along the range.
            for (std::int64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(s + static_cast<double>(i) * step);
            return {ConstValue::floats(dtype, Shape{count}, std::move(v))};
        }
        std::vector<std::int32_t> v(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(s + static_cast<double>(i) * step);
        return {ConstValue::ints(dtype, Shape{count}, std::move(v))};
    }
};

// Replaces each index by a vector of length depth along a new axis, holding on at the index and
// off elsewhere. Indices [1, 0] with depth 3 on the last axis give [[0, 1, 0], [1, 0, 0]] under
// the default values.
class OneHotKernel final : public OpKernel {
public:
    struct State final : StepState {
        ops::AxisSplit split;  // of the output around the new axis
        float on = 1.0f, off = 0.0f;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& indices = ctx.input("indices");
        const std::int64_t depth = ctx.intParam("one_hot_vector_size");
        if (depth < 0) ctx.fail("one_hot_vector_size must not be negative");
        // The new axis is a position in the output, hence rank + 1; the default of -1 puts it
        // last.
        const std::size_t axis = ops::normalizeAxis(ctx, ctx.intParam("axis", -1), indices.shape.rank() + 1);
        Shape out;
        for (std::size_t k = 0, from = 0; k <= indices.shape.rank(); ++k) out.push(k == axis ? depth : indices.shape[from++]);
        auto s = std::make_unique<State>();
        s->split = ops::splitAt(out, axis);
        s->on = static_cast<float>(ctx.floatParam("on_value", 1.0));
        s->off = static_cast<float>(ctx.floatParam("off_value", 0.0));
        const ConstPtr on = ctx.constant("on_value", 0);
        // The output type follows on_value when that is a constant and is int32 when there is
        // none.
        ctx.output(0, on ? on->dtype() : DType::int32, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& idx = ctx.in("indices");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const auto [outer, depth, inner] = s.split;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t d = 0; d < depth; ++d) {
                for (std::int64_t i = 0; i < inner; ++i) {
                    // The indices have the output's shape without the new axis, so their position
                    // is the output position with the depth term left out.
                    std::int64_t which = ops::valueAs<std::int64_t>(idx, o * inner + i);
                    // Negative indices count from the end: with depth 4, -1 selects 3. An index
                    // still outside 0 to depth - 1 matches no d and leaves its vector entirely
                    // off.
                    if (which < 0) which += depth;
                    const float v = which == d ? s.on : s.off;
                    const std::int64_t at = (o * depth + d) * inner + i;
                    if (out.storage() == Storage::f32) out.f32()[at] = v;
                    else out.i32()[at] = static_cast<std::int32_t>(v);
                }
            }
        }
    }
};

// Keeps a band around the diagonal of each matrix in the last two axes and sets the rest to 0.
// lower and upper are the numbers of diagonals kept below and above the main one, and a negative
// value means no limit: lower 0 with upper -1 keeps the upper triangle.
class BandPartKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::int64_t lower = -1, upper = -1;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() < 2) ctx.fail("x must have rank 2 or more");
        auto s = std::make_unique<State>();
        s->lower = ctx.intParam("lower", -1);
        s->upper = ctx.intParam("upper", -1);
        ctx.output(0, x.dtype, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const std::size_t r = x.shape.rank();
        const std::int64_t rows = x.shape[r - 2], cols = x.shape[r - 1];
        const auto* src = static_cast<const std::uint32_t*>(x.data);
        auto* dst = static_cast<std::uint32_t*>(out.data);
        for (std::int64_t i = 0; i < x.count(); ++i) {
            // Column and row within the current matrix; the final modulo removes the leading axes.
            // For matrices of 2 by 3, element 10 has n = 1 and m = 3 % 2 = 1, so it lies in the
            // second matrix.
            const std::int64_t n = i % cols, m = (i / cols) % rows;
            const bool keep = (s.lower < 0 || m - n <= s.lower) && (s.upper < 0 || n - m <= s.upper);
            dst[i] = keep ? src[i] : 0u;  // 0 bits are 0 in float32 and int32 alike
        }
    }
};

// Running sums along one axis. For [1, 2, 3] the result is [1, 3, 6], with exclusive [0, 1, 3],
// with reverse [6, 5, 3] and with both [5, 3, 0].
class CumsumKernel final : public OpKernel {
public:
    struct State final : StepState {
        ops::AxisSplit split;
        bool exclusive = false, reverse = false;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() == 0) ctx.fail("x must have rank 1 or more");
        auto s = std::make_unique<State>();
        s->split = ops::splitAt(x.shape, ops::normalizeAxis(ctx, ctx.intParam("axis", 0), x.shape.rank()));
        s->exclusive = ctx.boolParam("exclusive", false);
        s->reverse = ctx.boolParam("reverse", false);
        ctx.output(0, x.dtype, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const auto [outer, size, inner] = s.split;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t i = 0; i < inner; ++i) {
                // Restarts for each line along the axis. Summing in double holds int32 inputs
                // exactly and rounds float sums only when they are stored.
                double sum = 0.0;
                for (std::int64_t step = 0; step < size; ++step) {
                    const std::int64_t k = s.reverse ? size - 1 - step : step;
                    const std::int64_t at = (o * size + k) * inner + i;
                    const double v = ops::valueAs<double>(x, at);
                    // The two conditional additions on either side of the store are the difference
                    // between the modes: inclusive sums contain the current element, exclusive
                    // ones take it in for the next position.
                    if (!s.exclusive) sum += v;
                    if (out.storage() == Storage::f32) out.f32()[at] = static_cast<float>(sum);
                    else out.i32()[at] = static_cast<std::int32_t>(sum);
                    if (s.exclusive) sum += v;
                }
            }
        }
    }
};

/// topk and argsort: ordering along one axis, ties by the lower index.
class SortKernel final : public OpKernel {
public:
    explicit SortKernel(bool topk) : topk_(topk) {}
    struct State final : StepState {
        ops::AxisSplit split;
        std::int64_t k = 0;
        bool ascending = false, sort = true, values = true, indices = true;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() == 0) ctx.fail("x must have rank 1 or more");
        const std::size_t axis = ops::normalizeAxis(ctx, ctx.intParam("axis", -1), x.shape.rank());
        auto s = std::make_unique<State>();
        s->split = ops::splitAt(x.shape, axis);
        s->ascending = ctx.boolParam("ascending", false);
        // argsort orders the whole axis, so it is handled as a topk with k equal to the axis
        // length.
        s->k = topk_ ? ctx.intParam("k", 1) : s->split.size;
        if (s->k < 0) s->k = s->split.size;  // k = -1 asks for all
        if (s->k > s->split.size) ctx.fail("k = " + std::to_string(s->k) + " exceeds the axis' " + std::to_string(s->split.size));
        s->sort = ctx.boolParam("sort", true);
        Shape out = x.shape;
        out[axis] = s->k;
        if (topk_) {
            const bool indices = ctx.boolParam("return_indices", true);
            ctx.output(0, x.dtype, out);
            if (ctx.outputCount() > 1) ctx.output(1, DType::int32, out);
            // Whether indices are written depends on how many outputs the program takes, not on
            // return_indices, which is just checked for a contradiction.
            s->indices = ctx.outputCount() > 1;
            if (!indices && ctx.outputCount() > 1) ctx.fail("return_indices is false but the program takes the indices");
        } else {
            s->values = false;
            ctx.output(0, DType::int32, out);
        }
        // Room for one line of indices along the axis; run refills it for each line, so lines must
        // be handled one after the other.
        ctx.scratch(static_cast<std::size_t>(s->split.size) * sizeof(std::int32_t));
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const State& s = ctx.stateAs<State>();
        const auto [outer, size, inner] = s.split;
        auto* order = static_cast<std::int32_t*>(ctx.scratch());
        const Tensor* values = s.values ? &ctx.out(0) : nullptr;
        // argsort has its indices as output 0, while topk has them as output 1 and may lack them.
        const Tensor* indices = s.values ? (s.indices ? &ctx.out(1) : nullptr) : &ctx.out(0);
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t i = 0; i < inner; ++i) {
                const std::int64_t base = o * size * inner + i;
                auto at = [&](std::int32_t k) { return ops::valueAs<double>(x, base + k * inner); };
                std::iota(order, order + size, 0);
                // Equal values are ordered by index because std::sort and std::partial_sort do not
                // keep the order of equal elements themselves.
                auto before = [&](std::int32_t a, std::int32_t b) {
                    const double va = at(a), vb = at(b);
                    if (va == vb) return a < b;
                    return s.ascending ? va < vb : va > vb;
                };
                // With k below the axis length, just the first k places need to be in order, which
                // partial_sort does without sorting the tail.
                if (s.k < size) {
                    std::partial_sort(order, order + s.k, order + size, before);
                } else {
                    std::sort(order, order + size, before);
                }
                // Without sort the chosen elements return to their order in x. For [5, 3, 9] and k
                // = 2 the selection is indices 2, 0, and this turns it into 0, 2, so the values
                // come out as 5, 9.
                if (!s.sort) std::sort(order, order + s.k);
                for (std::int64_t j = 0; j < s.k; ++j) {
                    // The output is k long on the sorted axis where x is size long, so its
                    // position cannot be derived from base.
                    const std::int64_t dst = o * s.k * inner + j * inner + i;
                    if (values) {
                        if (values->storage() == Storage::f32) values->f32()[dst] = x.f32()[base + order[j] * inner];
                        else values->i32()[dst] = x.i32()[base + order[j] * inner];
                    }
                    if (indices) indices->i32()[dst] = order[j];
                }
            }
        }
    }

private:
    bool topk_;
};

}  // namespace

void registerTensorOps(KernelRegistry& r) {
    r.add("shape", simpleKernel<ShapeKernel>());
    // fill and fill_like share a class, as do topk and argsort below; the constructor flag tells
    // them apart, so these entries build their kernel in a lambda.
    r.add("fill", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<FillKernel>(false); });
    r.add("fill_like", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<FillKernel>(true); });
    r.add("range_1d", simpleKernel<Range1dKernel>());
    r.add("one_hot", simpleKernel<OneHotKernel>());
    r.add("band_part", simpleKernel<BandPartKernel>());
    r.add("cumsum", simpleKernel<CumsumKernel>());
    r.add("topk", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<SortKernel>(true); });
    r.add("argsort", [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<SortKernel>(false); });
}

}  // namespace tessarine::ml::mil
