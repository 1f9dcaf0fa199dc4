// gather, gather_along_axis and gather_nd. Indices may be negative (counted from
// the end); an index outside the axis fails the prediction.
//
// A gather of rows from a constant table stored as 8-bit integers (an
// embedding) reads the rows it needs and scales them; the table is never
// widened to float.

#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

// Negative values have the axis size added once before the range test, so with size 5 the index -2
// becomes 3, while -6 becomes -1 and throws. The three run methods call it for each index they
// read, because index values are known only at prediction time. With size 0 no index passes.
std::int64_t checkedIndex(std::int64_t index, std::int64_t size) {
    const std::int64_t i = index < 0 ? index + size : index;
    if (i < 0 || i >= size) throw OpError("index " + std::to_string(index) + " is outside 0..." + std::to_string(size - 1));
    return i;
}

// Has two routes: a lookup in an 8-bit table held by the kernel, or a plain copy from input x. The
// constructor picks one, and plan and run must both test table_.rows > 0 to stay on the same one.
class GatherKernel final : public OpKernel {
public:
    explicit GatherKernel(LoadContext& ctx) {
        const ConstPtr x = ctx.constant("x", 0);
        // Only with axis 0 and no batch dimensions does one index select one whole row of the
        // table. The axis is compared as written, so a negative axis takes the general route even
        // when it names dimension 0.
        if (x && !x->isString() && x->compressed() != nullptr && x->shape().rank() >= 1 && ctx.intParam("axis", 0) == 0 &&
            ctx.intParam("batch_dims", 0) == 0) {
            // If the constant can't be given as 8-bit rows, table_ keeps its default and x is read
            // like any other input.
            if (auto rows = x->compressed()->int8Rows(x->shape()[0])) {
                table_ = std::move(*rows);
                // Shape and type are kept here because plan no longer asks the context for x once
                // it is absorbed.
                tableShape_ = x->shape();
                tableType_ = x->dtype();
                ctx.absorb("x");
            }
        }
    }

    // Views x as [batches, outer, axisSize, inner] and the indices as [batches, perBatchIndices].
    // For x [2, 3, 4, 5] with axis 2, batch_dims 1 and indices [2, 7] the sizes are 2, 3, 4, 5 and
    // 7, and the output is [2, 3, 7, 5].
    struct State final : StepState {
        std::int64_t batches = 1, outer = 1, axisSize = 1, inner = 1, perBatchIndices = 1;
    };

    void plan(PlanContext& ctx) const override {
        const Shape xShape = table_.rows > 0 ? tableShape_ : ctx.input("x").shape;
        const DType xType = table_.rows > 0 ? tableType_ : ctx.input("x").dtype;
        const ValueInfo& indices = ctx.input("indices");
        const std::size_t rank = xShape.rank();
        if (rank == 0) ctx.fail("x must have rank 1 or more");
        const std::size_t axis = ops::normalizeAxis(ctx, ctx.intParam("axis", 0), rank);
        const std::int64_t b = ctx.intParam("batch_dims", 0);
        // The sign is tested before the casts, since a negative value would turn into a huge
        // unsigned one. batch_dims may equal axis, which leaves outer at 1, or the rank of
        // indices, which leaves one index per batch.
        if (b < 0 || static_cast<std::size_t>(b) > axis || static_cast<std::size_t>(b) > indices.shape.rank()) ctx.fail("batch_dims is out of range");
        auto s = std::make_unique<State>();
        Shape out;
        for (std::size_t k = 0; k < static_cast<std::size_t>(b); ++k) {
            if (xShape[k] != indices.shape[k]) ctx.fail("batch dimensions of x and indices differ");
            s->batches *= xShape[k];
            out.push(xShape[k]);
        }
        for (std::size_t k = static_cast<std::size_t>(b); k < axis; ++k) {
            s->outer *= xShape[k];
            out.push(xShape[k]);
        }
        // The order of the pushes is the output layout: batch dimensions, x before the axis, the
        // remaining index dimensions in place of the axis, then x after it.
        for (std::size_t k = static_cast<std::size_t>(b); k < indices.shape.rank(); ++k) {
            s->perBatchIndices *= indices.shape[k];
            out.push(indices.shape[k]);
        }
        s->axisSize = xShape[axis];
        for (std::size_t k = axis + 1; k < rank; ++k) {
            s->inner *= xShape[k];
            out.push(xShape[k]);
        }
        ctx.output(0, xType, out);
        ctx.setState(std::move(s));
    }

    void run(RunContext& ctx) const override {
        const Tensor& indices = ctx.in("indices");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        // On this route batches and outer are both 1, so looping over the indices covers the whole
        // output.
        if (table_.rows > 0) {
            for (std::int64_t j = 0; j < s.perBatchIndices; ++j) {
                const std::int64_t row = checkedIndex(ops::valueAs<std::int64_t>(indices, j), s.axisSize);
                // Each row has its own scale, so it has to be picked with the checked row number:
                // a stored -50 with scale 0.02 becomes -1.0.
                const float scale = table_.scales[static_cast<std::size_t>(row)];
                const std::int8_t* q = table_.values.data() + row * table_.cols;
                float* dst = out.f32() + j * table_.cols;
                for (std::int64_t c = 0; c < table_.cols; ++c) dst[c] = static_cast<float>(q[c]) * scale;
            }
            return;
        }
        const Tensor& x = ctx.in("x");
        // Elements are moved as 32-bit words without looking at their type, which relies on x and
        // the output using four bytes per element.
        const auto* src = static_cast<const std::uint32_t*>(x.data);
        auto* dst = static_cast<std::uint32_t*>(out.data);
        for (std::int64_t bi = 0; bi < s.batches; ++bi) {
            for (std::int64_t o = 0; o < s.outer; ++o) {
                for (std::int64_t j = 0; j < s.perBatchIndices; ++j) {
                    const std::int64_t which = checkedIndex(ops::valueAs<std::int64_t>(indices, bi * s.perBatchIndices + j), s.axisSize);
                    // With the sizes 2, 3, 4, 5 and batch 1, outer 2, index 3, the source starts
                    // at ((1 * 3 + 2) * 4 + 3) * 5 = 115, the last run of five in 120 elements.
                    // The target uses the same formula with perBatchIndices in place of axisSize.
                    const std::uint32_t* from = src + ((bi * s.outer + o) * s.axisSize + which) * s.inner;
                    std::uint32_t* to = dst + ((bi * s.outer + o) * s.perBatchIndices + j) * s.inner;
                    std::memcpy(to, from, static_cast<std::size_t>(s.inner) * 4);
                }
            }
        }
    }

private:
    Int8Rows table_;
    Shape tableShape_;
    DType tableType_ = DType::fp32;
};

// The output has the shape of indices. Each element is taken from x at its own output coordinates,
// with the coordinate on the axis replaced by the index value.
class GatherAlongAxisKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::size_t axis = 0;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const ValueInfo& indices = ctx.input("indices");
        if (indices.shape.rank() != x.shape.rank()) ctx.fail("indices must have the rank of x");
        auto s = std::make_unique<State>();
        s->axis = ops::normalizeAxis(ctx, ctx.intParam("axis", 0), x.shape.rank());
        for (std::size_t k = 0; k < x.shape.rank(); ++k) {
            // Outside the axis the output coordinates are used on x unchecked, so these sizes must
            // match or run would read the wrong place.
            if (k != s->axis && indices.shape[k] != x.shape[k]) ctx.fail("indices and x differ outside the axis");
        }
        ctx.output(0, x.dtype, indices.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& indices = ctx.in("indices");
        const Tensor& out = ctx.out(0);
        const std::size_t axis = ctx.stateAs<State>().axis;
        const auto xs = denseStrides(x.shape);
        const std::size_t rank = x.shape.rank();
        const auto* src = static_cast<const std::uint32_t*>(x.data);
        auto* dst = static_cast<std::uint32_t*>(out.data);
        for (std::int64_t i = 0; i < out.count(); ++i) {
            std::int64_t rest = i, at = 0;
            // Peels coordinates off the flat position, last dimension first. With x [4, 3], axis
            // 0, indices [2, 3] and an index of 3 at i = 4, the coordinates (1, 1) become (3, 1)
            // and at is 3 * 3 + 1 = 10. The division must happen on the axis too, or the earlier
            // dimensions would get wrong coordinates.
            for (std::size_t k = rank; k-- > 0;) {
                std::int64_t c = rest % out.shape[k];
                rest /= out.shape[k];
                if (k == axis) c = checkedIndex(ops::valueAs<std::int64_t>(indices, i), x.shape[k]);
                at += c * xs[k];
            }
            dst[i] = src[at];
        }
    }
};

// The last dimension of indices holds a tuple of depth coordinates, which address the dimensions
// of x right after the batch ones. Each tuple copies the block of x that remains below them.
class GatherNdKernel final : public OpKernel {
public:
    // For x [2, 4, 5, 6], indices [2, 3, 2] and batch_dims 1 this gives batches 2, lookups 3,
    // depth 2, inner 6 and the output [2, 3, 6].
    struct State final : StepState {
        std::int64_t batches = 1, lookups = 1, depth = 1, inner = 1;
        std::size_t batchDims = 0;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const ValueInfo& indices = ctx.input("indices");
        if (indices.shape.rank() == 0) ctx.fail("indices must have rank 1 or more");
        const std::int64_t b = ctx.intParam("batch_dims", 0);
        const std::int64_t depth = indices.shape[indices.shape.rank() - 1];
        // The batch dimensions must leave at least the tuple dimension of indices free, hence >=
        // here. A tuple may use up all of x, and then inner stays 1 and single elements are
        // copied.
        if (b < 0 || static_cast<std::size_t>(b) >= indices.shape.rank() || static_cast<std::size_t>(b + depth) > x.shape.rank()) {
            ctx.fail("indices " + indices.shape.toString() + " do not fit x " + x.shape.toString());
        }
        auto s = std::make_unique<State>();
        s->batchDims = static_cast<std::size_t>(b);
        s->depth = depth;
        Shape out;
        for (std::size_t k = 0; k < s->batchDims; ++k) {
            if (x.shape[k] != indices.shape[k]) ctx.fail("batch dimensions of x and indices differ");
            s->batches *= x.shape[k];
            out.push(x.shape[k]);
        }
        for (std::size_t k = s->batchDims; k + 1 < indices.shape.rank(); ++k) {
            s->lookups *= indices.shape[k];
            out.push(indices.shape[k]);
        }
        for (std::size_t k = s->batchDims + static_cast<std::size_t>(depth); k < x.shape.rank(); ++k) {
            s->inner *= x.shape[k];
            out.push(x.shape[k]);
        }
        ctx.output(0, x.dtype, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& indices = ctx.in("indices");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const auto xs = denseStrides(x.shape);
        // The batch dimensions lead x, so moving on by one batch is one step of the last of them,
        // however many there are. For x [2, 4, 5, 6] that is 120 elements.
        const std::int64_t batchStride = s.batchDims > 0 ? xs[s.batchDims - 1] : 0;
        const auto* src = static_cast<const std::uint32_t*>(x.data);
        auto* dst = static_cast<std::uint32_t*>(out.data);
        for (std::int64_t bi = 0; bi < s.batches; ++bi) {
            for (std::int64_t l = 0; l < s.lookups; ++l) {
                std::int64_t at = bi * batchStride;
                const std::int64_t row = (bi * s.lookups + l) * s.depth;
                for (std::int64_t d = 0; d < s.depth; ++d) {
                    const std::size_t k = s.batchDims + static_cast<std::size_t>(d);
                    // Batch 1 with the tuple (3, 4) gives 120 + 3 * 30 + 4 * 6 = 234, where the
                    // last block of six begins. Each coordinate is checked against its own
                    // dimension, as a valid sum alone could hide a bad one.
                    at += checkedIndex(ops::valueAs<std::int64_t>(indices, row + d), x.shape[k]) * xs[k];
                }
                std::memcpy(dst + (bi * s.lookups + l) * s.inner, src + at, static_cast<std::size_t>(s.inner) * 4);
            }
        }
    }
};

}  // namespace

void registerGatherOps(KernelRegistry& r) {
    // This kernel inspects its constants while loading and so needs the context; the other two
    // read their parameters in plan.
    r.add("gather", [](LoadContext& ctx) -> std::unique_ptr<OpKernel> { return std::make_unique<GatherKernel>(ctx); });
    r.add("gather_along_axis", simpleKernel<GatherAlongAxisKernel>());
    r.add("gather_nd", simpleKernel<GatherNdKernel>());
}

}  // namespace tessarine::ml::mil
