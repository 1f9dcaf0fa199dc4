// Operations that move elements without computing new ones: views (reshape,
// expand_dims, squeeze, flatten2d, identity), transpose, concat, split, stack,
// slicing, tile, pad and reverse.

#include <numeric>

#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

using ops::normalizeAxis;

/// Copies `x` viewed through `strides` (per output axis, in elements of x, may be
/// 0 or negative) starting at `offset` into the dense output of `shape`.
void gatherStrided(const Tensor& x, std::int64_t offset, const Shape& shape, const std::array<std::int64_t, kMaxRank>& strides,
                   const Tensor& out, int threads) {
    const std::int64_t count = shape.count();
    // Leaving here for an empty output matters beyond speed: an empty slice may arrive with an
    // offset outside x, and the division by inner further down needs a non-zero run length.
    if (count == 0) return;
    const auto* src = static_cast<const std::uint32_t*>(x.data);  // 32-bit elements copied bit for bit
    auto* dst = static_cast<std::uint32_t*>(out.data);
    // Axes of size 1 are dropped and an axis that continues the next one is
    // merged with it, so the innermost run is as long as the layout allows (a
    // slice of the channels of [1, C, 1, 1] is one run, not C of one element).
    Shape dims;
    // dims and steps describe the merged axes. dims has its own rank, which may be smaller than
    // that of shape, so from here on the loops index these two and no longer shape and strides.
    std::array<std::int64_t, kMaxRank> steps{};
    for (std::size_t k = 0; k < shape.rank(); ++k) {
        if (shape[k] == 1) continue;
        const std::size_t m = dims.rank();
        // One step of the previous axis equals a full pass over this one, so the two walk x as a
        // single longer axis. For shape [2, 3, 4] with strides [12, 4, 1], 12 == 4 * 3 gives [6,
        // 4] with steps [4, 1], then 4 == 1 * 4 gives one run of 24 with step 1. The test also
        // holds for negative strides, and for two neighbouring strides of 0.
        if (m > 0 && steps[m - 1] == strides[k] * shape[k]) {
            dims[m - 1] *= shape[k];
            steps[m - 1] = strides[k];
            continue;
        }
        dims.push(shape[k]);
        steps[m] = strides[k];
    }
    const std::size_t rank = dims.rank();
    // No axis is left when every size was 1 or the shape has rank 0, so there is exactly one
    // element to copy and dims[rank - 1] below would not exist.
    if (rank == 0) {
        dst[0] = src[offset];
        return;
    }
    // The last merged axis becomes the inner loop and the rest are counted as rows. count is not 0
    // here, so inner is at least 1 and divides count exactly.
    const std::int64_t inner = dims[rank - 1];
    const std::int64_t step = steps[rank - 1];
    const std::int64_t rows = count / inner;
    // Row r writes dst[r * inner] up to the start of row r + 1, so ranges of rows never overlap in
    // the output and need no ordering between threads.
    ops::parallelFor(rows, count, threads, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
            // Rebuilds the source position of row r from scratch, so that a range may begin at any
            // row. The digits of r are peeled off from the second innermost axis outwards.
            // Transposing [2, 3] gives shape [3, 2] with strides [1, 3]: row 1 starts at 1 and its
            // inner loop reads elements 1 and 4.
            std::int64_t rest = r, at = offset;
            for (std::size_t k = rank - 1; k-- > 0;) {
                at += (rest % dims[k]) * steps[k];
                rest /= dims[k];
            }
            std::uint32_t* d = dst + r * inner;
            // A dense run can be copied as one block of inner * 4 bytes. Other steps, including 0
            // and negative ones, go element by element; with step -1 the run is read backwards
            // from at.
            if (step == 1) {
                std::memcpy(d, src + at, static_cast<std::size_t>(inner) * 4);
            } else {
                for (std::int64_t i = 0; i < inner; ++i) d[i] = src[at + i * step];
            }
        }
    });
}

/// Views: the output is the input under a new shape (no copy).
class ViewKernel : public OpKernel {
public:
    // The derived plans bind output 0 to x with aliasOutput, so the elements are already in place
    // when the step runs.
    void run(RunContext&) const override {}
};

// Resolves the requested shape at plan time, where 0 takes a dimension over from x and a single -1
// is computed from the element count. For x of [2, 3, 4] and a request of [0, -1], the 0 sits two
// places from the right and takes 3, then -1 becomes 24 / 3 = 8, giving [3, 8].
class ReshapeKernel final : public ViewKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::vector<std::int64_t> requested = ctx.intsParam("shape");
        Shape out;
        // Product of the dimensions other than the -1, with zeros already replaced by what they
        // copy. It is the divisor for the inferred dimension.
        std::int64_t known = 1;
        int inferred = -1;
        const std::size_t k = requested.size();
        for (std::size_t i = 0; i < k; ++i) {
            std::int64_t d = requested[i];
            if (d == 0) {
                // 0 copies the input dimension at the same place counted from the right (1 beyond it).
                const std::int64_t j = static_cast<std::int64_t>(x.shape.rank()) - static_cast<std::int64_t>(k - i);
                d = j >= 0 ? x.shape[static_cast<std::size_t>(j)] : 1;
            }
            // A 1 stands in for the inferred dimension until the loop is done, because known is
            // complete only after the last entry. The position is kept in inferred so the real
            // size can be written back.
            if (d == -1) {
                if (inferred >= 0) ctx.fail("shape has more than one -1");
                inferred = static_cast<int>(i);
                d = 1;
            } else if (d < 0) {
                ctx.fail("shape has a negative dimension");
            } else {
                known *= d;
            }
            out.push(d);
        }
        if (inferred >= 0) {
            // known is tested for 0 before the modulo, which would otherwise divide by zero. With
            // a zero dimension present the -1 would have no unique value anyway.
            if (known == 0 || x.shape.count() % known != 0) ctx.fail("cannot reshape " + x.shape.toString() + " with a -1 dimension");
            out[static_cast<std::size_t>(inferred)] = x.shape.count() / known;
        }
        // Catches requests without a -1 whose product differs from x. An alias has no storage of
        // its own, so both shapes must describe the same number of elements.
        if (out.count() != x.shape.count()) ctx.fail("cannot reshape " + x.shape.toString() + " to " + out.toString());
        ctx.aliasOutput(0, "x", x.dtype, out);
    }
};

// Inserts axes of size 1. The axes are positions in the output, so they are normalized against the
// enlarged rank: x of [3, 4] with axes [0, -1] has output rank 4, marks positions 0 and 3 and
// gives [1, 3, 4, 1].
class ExpandDimsKernel final : public ViewKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::vector<std::int64_t> axes = ctx.intsParam("axes");
        const std::size_t rank = x.shape.rank() + axes.size();
        std::vector<bool> added(rank, false);
        for (std::int64_t a : axes) {
            const std::size_t axis = normalizeAxis(ctx, a, rank);
            // Distinct axes are what make the fill loop below work: exactly axes.size() places are
            // marked, leaving one unmarked place for each dimension of x, so from cannot run past
            // the end.
            if (added[axis]) ctx.fail("axes repeats an axis");
            added[axis] = true;
        }
        Shape out;
        std::size_t from = 0;
        for (std::size_t k = 0; k < rank; ++k) out.push(added[k] ? 1 : x.shape[from++]);
        ctx.aliasOutput(0, "x", x.dtype, out);
    }
};

// Drops axes of size 1: the listed ones, or every such axis when axes is absent, so [1, 3, 1]
// becomes [3]. Listing an axis twice has no further effect, since the marks are flags.
class SqueezeKernel final : public ViewKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        std::vector<bool> removed(x.shape.rank(), false);
        if (ctx.has("axes")) {
            for (std::int64_t a : ctx.intsParam("axes")) {
                const std::size_t axis = normalizeAxis(ctx, a, x.shape.rank());
                // Removing an axis of another size would change the element count, which an alias
                // cannot express.
                if (x.shape[axis] != 1) ctx.fail("cannot squeeze axis " + std::to_string(a) + " of " + x.shape.toString());
                removed[axis] = true;
            }
        } else {
            for (std::size_t k = 0; k < x.shape.rank(); ++k) removed[k] = x.shape[k] == 1;
        }
        Shape out;
        for (std::size_t k = 0; k < x.shape.rank(); ++k) {
            if (!removed[k]) out.push(x.shape[k]);
        }
        ctx.aliasOutput(0, "x", x.dtype, out);
    }
};

// Multiplies the dimensions before axis into the first output dimension and the rest into the
// second. [2, 3, 4] with axis -1 becomes axis 2 and gives [6, 4].
class Flatten2dKernel final : public ViewKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::int64_t r = static_cast<std::int64_t>(x.shape.rank());
        std::int64_t axis = ctx.intParam("axis", 1);
        // Checked by hand because axis is a cut between dimensions, not a dimension: r itself is
        // allowed and gives [count, 1], while 0 gives [1, count].
        if (axis < -r || axis > r) ctx.fail("axis is out of range");
        if (axis < 0) axis += r;
        std::int64_t a = 1, b = 1;
        for (std::int64_t k = 0; k < r; ++k) (k < axis ? a : b) *= x.shape[static_cast<std::size_t>(k)];
        ctx.aliasOutput(0, "x", x.dtype, Shape{a, b});
    }
};

class IdentityKernel final : public ViewKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        ctx.aliasOutput(0, "x", x.dtype, x.shape);
    }
};

// Builds the target shape from pieces of the reference shapes; the elements of the references are
// not read in plan. With references [2, 3, 4] over [0, 2) and [5, 6] from -1 with its end mask
// set, the result is [2, 3, 6], so x must hold 36 elements.
class ReshapeLikeKernel final : public ViewKernel {
public:
    void plan(PlanContext& ctx) const override {
        // iOS 16: reshape to the shape of ref_tensors[i] dims [begins[i], ends[i]) concatenated.
        const ValueInfo& x = ctx.input("x");
        const std::vector<std::int64_t> begins = ctx.intsParam("begins");
        const std::vector<std::int64_t> ends = ctx.intsParam("ends");
        const std::size_t refs = ctx.count("ref_tensors");
        if (begins.size() != refs || ends.size() != refs) ctx.fail("begins and ends need one value per ref tensor");
        std::vector<bool> endMasks(refs, false);
        if (ctx.has("end_masks")) {
            const auto m = ctx.intsParam("end_masks");
            // A mask list shorter than the number of references leaves the remaining masks false,
            // and surplus entries are ignored.
            for (std::size_t i = 0; i < std::min(m.size(), refs); ++i) endMasks[i] = m[i] != 0;
        }
        Shape out;
        for (std::size_t i = 0; i < refs; ++i) {
            const Shape& ref = ctx.input("ref_tensors", i).shape;
            const auto r = static_cast<std::int64_t>(ref.rank());
            // Negative bounds count from the end of this reference's own rank, which may differ
            // between references. A set end mask replaces the end by that rank.
            const std::int64_t b = begins[i] < 0 ? begins[i] + r : begins[i];
            const std::int64_t e = endMasks[i] ? r : (ends[i] < 0 ? ends[i] + r : ends[i]);
            // Bounds outside the reference are cut to its rank instead of failing, and a range
            // whose begin is not below its end adds no dimension.
            for (std::int64_t k = std::max<std::int64_t>(0, b); k < std::min(e, r); ++k) out.push(ref[static_cast<std::size_t>(k)]);
        }
        if (out.count() != x.shape.count()) ctx.fail("cannot reshape " + x.shape.toString() + " to " + out.toString());
        ctx.aliasOutput(0, "x", x.dtype, out);
    }
};

// Turns the permutation into one source stride per output axis and leaves the copying to
// gatherStrided. For x of [2, 3, 4] with strides [12, 4, 1] and perm [2, 0, 1], the output is [4,
// 2, 3] with strides [1, 12, 4]; the last two axes then merge, so the copy is 4 rows of 6
// elements.
class TransposeKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::array<std::int64_t, kMaxRank> strides{};
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::vector<std::int64_t> perm = ctx.intsParam("perm");
        const std::size_t rank = x.shape.rank();
        if (perm.size() != rank) ctx.fail("perm must list every axis of " + x.shape.toString());
        std::vector<bool> seen(rank, false);
        Shape out;
        auto s = std::make_unique<State>();
        const auto in = denseStrides(x.shape);
        for (std::size_t k = 0; k < rank; ++k) {
            const std::size_t a = normalizeAxis(ctx, perm[k], rank);
            // With the length equal to the rank and no repeats, perm names each axis once, so the
            // output has as many elements as x and each is read once.
            if (seen[a]) ctx.fail("perm repeats an axis");
            seen[a] = true;
            out.push(x.shape[a]);
            s->strides[k] = in[a];
        }
        ctx.output(0, x.dtype, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        gatherStrided(ctx.in("x"), 0, ctx.out(0).shape, ctx.stateAs<State>().strides, ctx.out(0), ctx.threads());
    }
};

// Joins the values along one axis, either one after the other or, with interleave, taking one
// index from each in turn. plan reduces the shapes to outer blocks before the axis and inner
// elements after it; run then copies blocks without looking at the other axes.
class ConcatKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::size_t axis = 0;
        bool interleave = false;
        std::int64_t outer = 1, inner = 1;
    };
    void plan(PlanContext& ctx) const override {
        const std::size_t n = ctx.count("values");
        if (n == 0) ctx.fail("values is empty");
        const ValueInfo& first = ctx.input("values", 0);
        const std::size_t rank = first.shape.rank();
        if (rank == 0) ctx.fail("values must have rank 1 or more");
        auto s = std::make_unique<State>();
        s->axis = normalizeAxis(ctx, ctx.intParam("axis"), rank);
        s->interleave = ctx.boolParam("interleave", false);
        Shape out = first.shape;
        // The axis length starts at 0 and grows in the loop, which visits the first value again
        // along with the others.
        out[s->axis] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const ValueInfo& v = ctx.input("values", i);
            // Types are compared by storage, so two types with the same storage can be joined; the
            // output takes the type of the first value.
            if (v.shape.rank() != rank || storageOf(v.dtype) != storageOf(first.dtype)) ctx.fail("values differ in rank or type");
            for (std::size_t k = 0; k < rank; ++k) {
                if (k != s->axis && v.shape[k] != first.shape[k]) ctx.fail("values differ outside the axis: " + v.shape.toString() + " vs " + first.shape.toString());
            }
            // Interleaving places value i at every n-th index starting from i, which fills the
            // output without gaps only if the values are equally long along the axis.
            if (s->interleave && v.shape != first.shape) ctx.fail("interleaved values must have the same shape");
            out[s->axis] += v.shape[s->axis];
        }
        // The first shape can stand for all inputs here, because outer and inner leave out the
        // axis length, the one dimension in which the inputs may differ.
        const ops::AxisSplit split = ops::splitAt(first.shape, s->axis);
        s->outer = split.outer;
        s->inner = split.inner;
        ctx.output(0, first.dtype, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const State& s = ctx.stateAs<State>();
        const Tensor& out = ctx.out(0);
        const std::size_t n = ctx.count("values");
        const std::int64_t total = out.shape[s.axis];
        auto* dst = static_cast<std::byte*>(out.data);
        // Start of the current value along the output axis: the summed lengths of the values
        // before it. The interleaved branch does not use it.
        std::int64_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Tensor& v = ctx.in("values", i);
            const std::int64_t size = v.shape[s.axis];
            const auto* src = static_cast<const std::byte*>(v.data);
            for (std::int64_t o = 0; o < s.outer; ++o) {
                if (s.interleave) {
                    for (std::int64_t j = 0; j < size; ++j) {
                        // Index j of value i lands at j * n + i on the output axis. With two
                        // values, index 1 of value 0 goes to 2 and index 1 of value 1 to 3. The
                        // factor 4 turns element counts into bytes.
                        std::memcpy(dst + ((o * total + j * static_cast<std::int64_t>(n) + static_cast<std::int64_t>(i)) * s.inner) * 4,
                                    src + ((o * size + j) * s.inner) * 4, static_cast<std::size_t>(s.inner) * 4);
                    }
                } else {
                    // Copies the whole stretch of this value within outer block o at once. Joining
                    // two [2, 3] values on axis 1 gives total 6, so row 1 of the second value goes
                    // to element 1 * 6 + 3 = 9.
                    std::memcpy(dst + ((o * total + at) * s.inner) * 4, src + (o * size * s.inner) * 4,
                                static_cast<std::size_t>(size * s.inner) * 4);
                }
            }
            at += size;
        }
    }
};

// Cuts x along one axis into consecutive pieces, the inverse of the plain concat. The sizes come
// from split_sizes, or from equal parts whose number defaults to the number of outputs: length 6
// with three outputs gives 2, 2, 2.
class SplitKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::size_t axis = 0;
        std::vector<std::int64_t> sizes;
        std::int64_t outer = 1, inner = 1;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        auto s = std::make_unique<State>();
        s->axis = normalizeAxis(ctx, ctx.intParam("axis"), x.shape.rank());
        const std::int64_t length = x.shape[s->axis];
        const std::size_t outputs = ctx.outputCount();
        if (ctx.has("split_sizes")) {
            s->sizes = ctx.intsParam("split_sizes");
        } else {
            const std::int64_t parts = ctx.intParam("num_splits", static_cast<std::int64_t>(outputs));
            if (parts < 1 || length % parts != 0) ctx.fail("cannot split " + std::to_string(length) + " into " + std::to_string(parts) + " equal parts");
            s->sizes.assign(static_cast<std::size_t>(parts), length / parts);
        }
        // Must come before the outputs are declared, since that loop indexes sizes by output
        // number.
        if (s->sizes.size() != outputs) ctx.fail("the program takes " + std::to_string(outputs) + " outputs, the split makes " + std::to_string(s->sizes.size()));
        std::int64_t sum = 0;
        for (std::int64_t v : s->sizes) {
            if (v < 0) ctx.fail("split_sizes has a negative size");
            sum += v;
        }
        // run trusts the sizes as they stand: because they are not negative and add up to the axis
        // length, its reads stay inside x and cover it. A size of 0 is accepted and gives an empty
        // output.
        if (sum != length) ctx.fail("split sizes add up to " + std::to_string(sum) + ", the axis has " + std::to_string(length));
        const ops::AxisSplit split = ops::splitAt(x.shape, s->axis);
        s->outer = split.outer;
        s->inner = split.inner;
        for (std::size_t i = 0; i < outputs; ++i) {
            Shape out = x.shape;
            out[s->axis] = s->sizes[i];
            ctx.output(i, x.dtype, out);
        }
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const State& s = ctx.stateAs<State>();
        const Tensor& x = ctx.in("x");
        const std::int64_t total = x.shape[s.axis];
        const auto* src = static_cast<const std::byte*>(x.data);
        std::int64_t at = 0;
        for (std::size_t i = 0; i < s.sizes.size(); ++i) {
            auto* dst = static_cast<std::byte*>(ctx.out(i).data);
            const std::int64_t size = s.sizes[i];
            for (std::int64_t o = 0; o < s.outer; ++o) {
                // at is the summed size of the earlier pieces. For x of [2, 5] split into 2 and 3
                // on axis 1, row 1 of the second output is read from element 1 * 5 + 2 = 7 and
                // written at 1 * 3 = 3.
                std::memcpy(dst + (o * size * s.inner) * 4, src + ((o * total + at) * s.inner) * 4,
                            static_cast<std::size_t>(size * s.inner) * 4);
            }
            at += size;
        }
    }
};

// Joins equally shaped values along a new axis. Three values of [2, 4] on axis 1 give [2, 3, 4],
// with outer 2 and inner 4; block 1 of value 2 then starts at element (1 * 3 + 2) * 4 = 20.
class StackKernel final : public OpKernel {
public:
    struct State final : StepState {
        std::int64_t outer = 1, inner = 1;
    };
    void plan(PlanContext& ctx) const override {
        const std::size_t n = ctx.count("values");
        if (n == 0) ctx.fail("values is empty");
        const ValueInfo& first = ctx.input("values", 0);
        for (std::size_t i = 1; i < n; ++i) {
            if (ctx.input("values", i).shape != first.shape) ctx.fail("stacked values must have the same shape");
        }
        // The axis is a position in the output, which has one more axis than the inputs, so the
        // new axis may also come last.
        const std::size_t axis = normalizeAxis(ctx, ctx.intParam("axis"), first.shape.rank() + 1);
        Shape out;
        auto s = std::make_unique<State>();
        // Runs one step past the input rank so that the new axis can be added after the last input
        // dimension. That extra step adds nothing if the axis was already placed.
        for (std::size_t k = 0; k <= first.shape.rank(); ++k) {
            if (k == axis) out.push(static_cast<std::int64_t>(n));
            if (k < first.shape.rank()) {
                out.push(first.shape[k]);
                (k < axis ? s->outer : s->inner) *= first.shape[k];
            }
        }
        ctx.output(0, first.dtype, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const State& s = ctx.stateAs<State>();
        const std::size_t n = ctx.count("values");
        auto* dst = static_cast<std::byte*>(ctx.out(0).data);
        for (std::size_t i = 0; i < n; ++i) {
            const auto* src = static_cast<const std::byte*>(ctx.in("values", i).data);
            for (std::int64_t o = 0; o < s.outer; ++o) {
                std::memcpy(dst + ((o * static_cast<std::int64_t>(n) + static_cast<std::int64_t>(i)) * s.inner) * 4,
                            src + (o * s.inner) * 4, static_cast<std::size_t>(s.inner) * 4);
            }
        }
    }
};

/// Python's slice(begin, end, stride).indices(length).
struct Slice {
    // The entries are start + i * step for i below count. With count 0, start can lie outside the
    // axis and must not be used for reading.
    std::int64_t start = 0, count = 0, step = 1;
};

// Turns one axis of a slice request into start, count and step. Out-of-range bounds are clamped,
// not rejected. For length 5, begin 1, end 9 and step 2, the end becomes 5 and count is (5 - 1 +
// 1) / 2 = 2, the indices 1 and 3.
Slice resolveSlice(const InputAccess& ctx, std::int64_t length, std::int64_t begin, std::int64_t end, std::int64_t step,
                   bool beginMask, bool endMask) {
    if (step == 0) ctx.fail("slice stride must not be 0");
    Slice s;
    s.step = step;
    // Going backwards, the exclusive stop has to reach -1 or index 0 could not be included, and
    // the start may be at most length - 1.
    const std::int64_t lower = step > 0 ? 0 : -1, upper = step > 0 ? length : length - 1;
    auto clamp = [&](std::int64_t v) {
        if (v < 0) v += length;
        return std::min(std::max(v, lower), upper);
    };
    const std::int64_t start = beginMask ? (step > 0 ? lower : upper) : clamp(begin);
    // An explicit end of -1 means length - 1, as negative bounds count from the end, so a backward
    // slice reaches index 0 through the end mask or an end below -length. For length 5, begin -1,
    // step -2 and the end masked, start is 4, stop is -1 and count is (4 + 1 + 2 - 1) / 2 = 3:
    // indices 4, 2, 0.
    const std::int64_t stop = endMask ? (step > 0 ? upper : lower) : clamp(end);
    s.start = start;
    if (step > 0) {
        s.count = stop > start ? (stop - start + step - 1) / step : 0;
    } else {
        s.count = start > stop ? (start - stop - step - 1) / -step : 0;
    }
    return s;
}

// Shared by slice_by_index, slice_by_size and reverse, whose plans differ but whose run is the
// same gatherStrided call. offset is the element of x that becomes output element 0, and strides
// are in elements of x.
struct SliceState final : StepState {
    std::int64_t offset = 0;
    std::array<std::int64_t, kMaxRank> strides{};
    Shape shape;  // of the strided view (squeezed axes included as size 1)
};

class SliceByIndexKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::size_t rank = x.shape.rank();
        const std::vector<std::int64_t> begin = ctx.intsParam("begin");
        const std::vector<std::int64_t> end = ctx.intsParam("end");
        // Reads an optional list with one entry per axis. An absent one becomes rank copies of the
        // fallback, so the axis loop can index all four lists without checking for them.
        auto vec = [&](const char* name, std::int64_t fallback) {
            std::vector<std::int64_t> v = ctx.intsParamIfPresent(name).value_or(std::vector<std::int64_t>(rank, fallback));
            if (v.size() != rank) ctx.fail(std::string(name) + " needs one value per axis of " + x.shape.toString());
            return v;
        };
        const auto stride = vec("stride", 1), beginMask = vec("begin_mask", 0), endMask = vec("end_mask", 0),
                   squeeze = vec("squeeze_mask", 0);
        if (begin.size() != rank || end.size() != rank) ctx.fail("begin and end need one value per axis of " + x.shape.toString());
        auto s = std::make_unique<SliceState>();
        const auto in = denseStrides(x.shape);
        Shape out;
        for (std::size_t k = 0; k < rank; ++k) {
            Slice sl;
            // A squeezed axis picks the single index begin and drops out of the output shape; its
            // end, stride and masks are not looked at. Unlike a slice bound, the index is not
            // clamped, since there must be an element to take.
            if (squeeze[k] != 0) {
                std::int64_t b = begin[k] < 0 ? begin[k] + x.shape[k] : begin[k];
                if (b < 0 || b >= x.shape[k]) ctx.fail("index " + std::to_string(begin[k]) + " is out of range for axis " + std::to_string(k));
                sl.start = b;
                sl.count = 1;
            } else {
                sl = resolveSlice(ctx, x.shape[k], begin[k], end[k], stride[k], beginMask[k] != 0, endMask[k] != 0);
                out.push(sl.count);
            }
            // For x of [4, 5] with axis 0 sliced from 1 to 3 and axis 1 squeezed at -1, offset is
            // 1 * 5 + 4 = 9 and the view is [2, 1] with strides [5, 1], so the output [2] takes
            // elements 9 and 14.
            s->offset += sl.start * in[k];
            s->strides[k] = sl.step * in[k];
            s->shape.push(sl.count);
        }
        // The output shape lacks the squeezed axes that the view keeps. As those have size 1, both
        // shapes have the same elements in the same order, and run can gather by the view's shape.
        ctx.output(0, x.dtype, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const auto& s = ctx.stateAs<SliceState>();
        gatherStrided(ctx.in("x"), s.offset, s.shape, s.strides, ctx.out(0), ctx.threads());
    }
};

// Takes size elements from begin on each axis with step 1. A negative begin counts from the end,
// and a size of -1 means everything from begin on: on an axis of 5, begin -3 and size -1 give
// elements 2 to 4.
class SliceBySizeKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::size_t rank = x.shape.rank();
        const std::vector<std::int64_t> begin = ctx.intsParam("begin");
        const std::vector<std::int64_t> size = ctx.intsParam("size");
        if (begin.size() != rank || size.size() != rank) ctx.fail("begin and size need one value per axis of " + x.shape.toString());
        auto s = std::make_unique<SliceState>();
        const auto in = denseStrides(x.shape);
        for (std::size_t k = 0; k < rank; ++k) {
            const std::int64_t b = begin[k] < 0 ? begin[k] + x.shape[k] : begin[k];
            const std::int64_t n = size[k] == -1 ? x.shape[k] - b : size[k];
            // Slices that stick out are rejected here, not shortened as in slice_by_index. An
            // empty slice at the very end of the axis still passes.
            if (b < 0 || n < 0 || b + n > x.shape[k]) ctx.fail("slice [" + std::to_string(begin[k]) + ", +" + std::to_string(size[k]) + ") is out of range for axis " + std::to_string(k));
            s->offset += b * in[k];
            s->strides[k] = in[k];
            s->shape.push(n);
        }
        ctx.output(0, x.dtype, s->shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const auto& s = ctx.stateAs<SliceState>();
        gatherStrided(ctx.in("x"), s.offset, s.shape, s.strides, ctx.out(0), ctx.threads());
    }
};

// Walks the flipped axes backwards by starting at their last element and negating their strides.
// For [2, 3] flipped on axis 1, offset is 2 and the strides are [3, -1], so the output takes
// elements 2, 1, 0, 5, 4, 3.
class ReverseKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::size_t rank = x.shape.rank();
        // Without axes every axis starts out flipped. An axes list that is present but empty flips
        // none.
        std::vector<bool> flipped(rank, !ctx.has("axes"));
        if (ctx.has("axes")) {
            for (std::int64_t a : ctx.intsParam("axes")) flipped[normalizeAxis(ctx, a, rank)] = true;
        }
        auto s = std::make_unique<SliceState>();
        const auto in = denseStrides(x.shape);
        for (std::size_t k = 0; k < rank; ++k) {
            s->strides[k] = flipped[k] ? -in[k] : in[k];
            // An empty axis has no last element, so it adds nothing to the offset instead of
            // moving it below 0.
            if (flipped[k] && x.shape[k] > 0) s->offset += (x.shape[k] - 1) * in[k];
        }
        s->shape = x.shape;
        ctx.output(0, x.dtype, x.shape);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const auto& s = ctx.stateAs<SliceState>();
        gatherStrided(ctx.in("x"), s.offset, s.shape, s.strides, ctx.out(0), ctx.threads());
    }
};

// Repeats x along its axes by wrapping output coordinates back into x. It needs no step state,
// because run can derive everything from the two shapes.
class TileKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::vector<std::int64_t> reps = ctx.intsParam("reps");
        if (reps.size() != x.shape.rank()) ctx.fail("reps needs one value per axis of " + x.shape.toString());
        Shape out;
        for (std::size_t k = 0; k < reps.size(); ++k) {
            if (reps[k] < 0) ctx.fail("reps must not be negative");
            out.push(x.shape[k] * reps[k]);
        }
        ctx.output(0, x.dtype, out);
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const auto in = denseStrides(x.shape);
        const std::size_t rank = out.shape.rank();
        const auto* src = static_cast<const std::uint32_t*>(x.data);
        auto* dst = static_cast<std::uint32_t*>(out.data);
        for (std::int64_t i = 0; i < out.count(); ++i) {
            std::int64_t rest = i, at = 0;
            for (std::size_t k = rank; k-- > 0;) {
                // The first modulo gives the output coordinate on axis k, the second folds it into
                // x. For x of [2, 3] with reps [1, 2], output element 10 has coordinates (1, 4),
                // which fold to (1, 1) and read element 4. Neither divisor can be 0 here, since a
                // zero dimension in x or the output makes the output empty and the loop does not
                // run.
                at += ((rest % out.shape[k]) % x.shape[k]) * in[k];
                rest /= out.shape[k];
            }
            dst[i] = src[at];
        }
    }
};

// Surrounds x with a constant, mirrored elements or repeated edge elements. run goes through the
// output and maps each coordinate back onto x with mapIndex, so the modes differ in that mapping
// alone.
class PadKernel final : public OpKernel {
public:
    enum class Mode { constant, reflect, replicate };
    struct State final : StepState {
        Mode mode = Mode::constant;
        float value = 0.0f;
        // Padding in front of each axis of x. Axes that pad does not mention keep 0, which lets
        // run treat them like the others.
        std::array<std::int64_t, kMaxRank> before{};
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const std::size_t rank = x.shape.rank();
        const std::vector<std::int64_t> pad = ctx.intsParam("pad");
        if (pad.size() % 2 != 0 || pad.size() / 2 > rank) ctx.fail("pad needs two values for each of the last axes");
        auto s = std::make_unique<State>();
        const std::string mode = ctx.stringParam("mode", "constant");
        if (mode == "constant") s->mode = Mode::constant;
        else if (mode == "reflect") s->mode = Mode::reflect;
        else if (mode == "replicate") s->mode = Mode::replicate;
        else ctx.fail("unknown pad mode '" + mode + "'");
        s->value = static_cast<float>(ctx.floatParam("constant_val", 0.0));
        // pad holds (before, after) pairs for the trailing axes, outermost first. For x of [2, 3]
        // and pad [1, 2], first is 1, so axis 0 is untouched and axis 1 grows to 3 + 1 + 2 = 6.
        const std::size_t first = rank - pad.size() / 2;
        Shape out = x.shape;
        for (std::size_t k = first; k < rank; ++k) {
            const std::int64_t b = pad[2 * (k - first)], a = pad[2 * (k - first) + 1];
            if (b < 0 || a < 0) ctx.fail("pad must not be negative");
            // The edge element itself is not repeated when mirroring, so an axis of size n has n -
            // 1 elements to offer on each side.
            if (s->mode == Mode::reflect && (b > x.shape[k] - 1 || a > x.shape[k] - 1)) ctx.fail("reflect padding must be smaller than the axis");
            if (s->mode == Mode::replicate && x.shape[k] == 0 && (a > 0 || b > 0)) ctx.fail("cannot replicate an empty axis");
            s->before[k] = b;
            out[k] = x.shape[k] + b + a;
        }
        ctx.output(0, x.dtype, out);
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const std::size_t rank = out.shape.rank();
        // A scalar has no last axis to use as the inner loop, and plan accepts no padding for it,
        // so its one element is copied as it is.
        if (rank == 0) {
            std::memcpy(out.data, x.data, 4);
            return;
        }
        const auto in = denseStrides(x.shape);
        const bool isFloatOut = out.storage() == Storage::f32;
        const std::int64_t rows = rank == 0 ? 1 : out.count() / out.shape[rank - 1];
        const std::int64_t inner = rank == 0 ? 1 : out.shape[rank - 1];
        ops::parallelFor(rows, out.count(), ctx.threads(), [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t r = b; r < e; ++r) {
                // Decodes the coordinates of row r on the axes outside the innermost one, as
                // gatherStrided does, but shifts each by its front padding before mapping it onto
                // x.
                std::int64_t rest = r, at = 0;
                bool outside = false;
                for (std::size_t k = rank - 1; k-- > 0;) {
                    std::int64_t c = rest % out.shape[k] - s.before[k];
                    rest /= out.shape[k];
                    // One coordinate in constant padding puts the whole row there. at is then
                    // built from an unmapped coordinate and may point outside x, which is harmless
                    // because such a row does not read x. rest was divided beforehand, so the
                    // remaining axes decode correctly.
                    if (!mapIndex(c, x.shape[k], s.mode)) outside = true;
                    at += c * in[k];
                }
                for (std::int64_t i = 0; i < inner; ++i) {
                    std::int64_t c = i - s.before[rank - 1];
                    // mapIndex changes c in place to the coordinate within x; c may be used for
                    // reading only when inside is true.
                    const bool inside = mapIndex(c, x.shape[rank - 1], s.mode) && !outside;
                    const std::int64_t o = r * inner + i;
                    if (isFloatOut) {
                        out.f32()[o] = inside ? x.f32()[at + c] : s.value;
                    } else {
                        // For integer outputs the constant loses its fraction, as 2.7 becomes 2.
                        out.i32()[o] = inside ? x.i32()[at + c] : static_cast<std::int32_t>(s.value);
                    }
                }
            }
        });
    }

private:
    /// Maps a coordinate of the padded axis onto the input; false where the constant goes.
    static bool mapIndex(std::int64_t& c, std::int64_t size, Mode mode) {
        if (c >= 0 && c < size) return true;
        switch (mode) {
            case Mode::constant: return false;
            // Clamps to the nearest edge: on an axis of 4, -2 maps to 0 and 5 maps to 3.
            case Mode::replicate: c = c < 0 ? 0 : size - 1; return true;
            case Mode::reflect:
                // On an axis of one element the loop below would flip c between a value and its
                // negative forever. For longer axes it mirrors around the edge element: with size
                // 4, -2 maps to 2 and 5 maps to 2 * 3 - 5 = 1.
                if (size == 1) {
                    c = 0;
                    return true;
                }
                while (c < 0 || c >= size) c = c < 0 ? -c : 2 * (size - 1) - c;
                return true;
        }
        return false;
    }
};

}  // namespace

// The kernel classes are local to this source file, so this function is how the rest of the engine
// gets at them. The strings are the operation names they are looked up by, and a new kernel needs
// a line here to be usable.
void registerShapeOps(KernelRegistry& r) {
    r.add("reshape", simpleKernel<ReshapeKernel>());
    r.add("reshape_like", simpleKernel<ReshapeLikeKernel>());
    r.add("expand_dims", simpleKernel<ExpandDimsKernel>());
    r.add("squeeze", simpleKernel<SqueezeKernel>());
    r.add("flatten2d", simpleKernel<Flatten2dKernel>());
    r.add("identity", simpleKernel<IdentityKernel>());
    r.add("transpose", simpleKernel<TransposeKernel>());
    r.add("concat", simpleKernel<ConcatKernel>());
    r.add("split", simpleKernel<SplitKernel>());
    r.add("stack", simpleKernel<StackKernel>());
    r.add("slice_by_index", simpleKernel<SliceByIndexKernel>());
    r.add("slice_by_size", simpleKernel<SliceBySizeKernel>());
    r.add("reverse", simpleKernel<ReverseKernel>());
    r.add("tile", simpleKernel<TileKernel>());
    r.add("pad", simpleKernel<PadKernel>());
}

}  // namespace tessarine::ml::mil
