// linear and matmul. Products with a constant matrix run on the runtime's
// linear-map kernels (oneDNN primitives over packed weights for many rows, the
// allocation-free matrix-vector kernels for one row; 8-bit weights in 8-bit
// integers); products of two computed tensors on oneDNN matmul primitives.

#include <memory>

#include "runtime/dnnl/Linear.h"
#include "runtime/dnnl/MatmulCache.h"
#include "runtime/mil/ops/OpSupport.h"
#include "runtime/mil/ops/WeightLoading.h"

namespace tessarine::ml::mil {

namespace {

/// Rows a product will see, from the declared type of its input (0: unknown).
std::int64_t declaredRows(const ValueType& type, std::size_t trailing) {
    // A rank equal to trailing gives 1, as a lone vector is one row. With trailing 1, [1, 1, 512]
    // gives 1 and [1, 188, 512] gives 188.
    if (!type.isStatic() || type.rank() < trailing) return 0;
    std::int64_t rows = 1;
    for (std::size_t k = 0; k + trailing < type.rank(); ++k) rows *= type.dims[k].size;
    return rows;
}

// An unknown row count arrives as 0, which is not 1, so such inputs take the packed route. Both
// kernels build their options here and so treat equal row counts alike.
dnnl_rt::LinearOptions optionsFor(const LoadContext& ctx, std::int64_t rows) {
    dnnl_rt::LinearOptions options;
    // Single rows (decoder and joint steps) run on the matrix-vector kernels,
    // which allocate nothing; anything else on packed oneDNN primitives.
    options.steps = rows == 1;
    options.floatCompute = ctx.configuration().floatCompute;
    // Each row (frame) over its own range: a fixed window's padding frames must
    // not change the valid frames' results.
    options.activationRange = dnnl_rt::ActivationRange::eachRow;
    return options;
}

// Multiplies each row of x by a constant weight and adds the bias. All weight work is done in the
// constructor; plan just derives the shape, and run needs no step state.
class LinearKernel final : public OpKernel {
public:
    explicit LinearKernel(LoadContext& ctx) {
        const ConstPtr w = ctx.requireConstant("weight");
        if (w->isString() || w->shape().rank() != 2) ctx.fail("weight must be a constant matrix [out, in]");
        // Stored first because the weight conversion, the bias length and the later shape checks
        // depend on these two sizes.
        out_ = w->shape()[0];
        in_ = w->shape()[1];
        const dnnl_rt::WeightMatrix matrix = ops::weightMatrix(*w, out_);
        const std::int64_t rows = declaredRows(ctx.declaredInput("x"), 1);
        const auto options = optionsFor(ctx, rows);
        // The limit matters only when single-row stepping meets quantized weights, and here it
        // stops the load. MatmulKernel meets the same limit by leaving its linear map unset.
        if (options.steps && matrix.quantized() && in_ > dnnl_rt::Int8MatrixVector::kMaxInputs) {
            ctx.fail("weight has more inputs than the 8-bit step kernel takes");
        }
        linear_ = dnnl_rt::Linear::create(matrix, ops::biasValues(ctx, "bias", out_), options);
        ctx.absorb("weight");
        ctx.absorb("bias");
    }

    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        // Rank 0 is tested first, since rank() - 1 would wrap around for a scalar.
        if (x.shape.rank() == 0 || x.shape[x.shape.rank() - 1] != in_) {
            ctx.fail("x has shape " + x.shape.toString() + ", its last dimension must be " + std::to_string(in_));
        }
        Shape shape = x.shape;
        shape[shape.rank() - 1] = out_;
        // A float input type is kept, and any other input type gives an fp32 result.
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, shape);
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        // The leading dimensions are flattened into rows, so x [2, 10, 512] with 512 inputs is
        // passed as 20 rows.
        linear_.forward(x.f32(), x.count() / in_, y.f32(), dnnl_rt::Activation::none, ctx.threads());
    }

private:
    std::int64_t out_ = 0, in_ = 0;
    dnnl_rt::Linear linear_;
};

/// Shapes of a matmul after numpy's promotion of rank-1 operands.
struct MatmulShapes {
    Shape batch;                 // broadcast batch dimensions
    // Sizes after transposes are applied: x counts as [m, k] and y as [k, n].
    std::int64_t m = 0, k = 0, n = 0;
    // The batch dimensions followed by m and n, leaving out the one that a rank-1 operand added.
    Shape out;
};

// Uses either a prepared linear map, when y is a suitable constant, or a general product of two
// inputs. Whether linear_ is set decides the route in both plan and run.
class MatmulKernel final : public OpKernel {
public:
    explicit MatmulKernel(LoadContext& ctx)
        : transposeX_(ctx.boolParam("transpose_x", false)), transposeY_(ctx.boolParam("transpose_y", false)) {
        const ConstPtr y = ctx.constant("y", 0);
        const ConstPtr x = ctx.constant("x", 0);
        // A transposed x is excluded because its stored rows are not the rows of the product. If
        // both operands are constants, the general route is used.
        if (y && !x && !y->isString() && y->shape().rank() == 2 && !transposeX_) {
            // x · W with a constant W: a linear map over the rows of x.
            const std::int64_t k = transposeY_ ? y->shape()[1] : y->shape()[0];
            const std::int64_t n = transposeY_ ? y->shape()[0] : y->shape()[1];
            // The linear map takes its matrix as [outputs, inputs], that is [n, k]. With
            // transpose_y the constant already lies that way; otherwise it is [k, n] and has to be
            // turned.
            const dnnl_rt::WeightMatrix matrix =
                transposeY_ ? ops::weightMatrix(*y, n) : ops::transposedWeightMatrix(*y, k, n);
            const std::int64_t rows = declaredRows(ctx.declaredInput("x"), 1);
            const auto options = optionsFor(ctx, rows);
            // Tested before the map is created. When the limit is exceeded, y is not absorbed and
            // reaches run as an ordinary input.
            if (!(options.steps && matrix.quantized() && k > dnnl_rt::Int8MatrixVector::kMaxInputs)) {
                linear_ = std::make_unique<dnnl_rt::Linear>(dnnl_rt::Linear::create(matrix, {}, options));
                k_ = k;
                n_ = n;
                ctx.absorb("y");
            }
        }
    }

    // Set on the general route only. The linear route returns from plan before setState, so run
    // must not ask for it there.
    struct State final : StepState {
        MatmulShapes shapes;
        bool sameBatch = true;
        // Counted in whole matrices, not elements; run multiplies the resulting offsets by m * k
        // or k * n.
        std::array<std::int64_t, kMaxRank> xBatchStrides{}, yBatchStrides{};
    };

    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        DType type = isFloat(x.dtype) ? x.dtype : DType::fp32;
        if (linear_) {
            if (x.shape.rank() == 0 || x.shape[x.shape.rank() - 1] != k_) {
                ctx.fail("x has shape " + x.shape.toString() + ", its last dimension must be " + std::to_string(k_));
            }
            Shape out = x.shape;
            if (out.rank() == 1) {
                out = Shape{n_};
            } else {
                out[out.rank() - 1] = n_;
            }
            ctx.output(0, type, out);
            return;
        }
        const ValueInfo& y = ctx.input("y");
        if (x.shape.rank() == 0 || y.shape.rank() == 0) ctx.fail("operands must have rank 1 or more");
        // Rank-1 operands: x [k] -> [1, k], y [k] -> [k, 1], dropped again in the result.
        Shape xs = x.shape, ys = y.shape;
        const bool xVector = xs.rank() == 1, yVector = ys.rank() == 1;
        // The added dimension goes on the side that the transpose will swap, so a vector x always
        // acts as one row: [5] with transpose_x becomes [5, 1], which still yields m = 1 and k =
        // 5.
        if (xVector) xs = transposeX_ ? Shape{xs[0], 1} : Shape{1, xs[0]};
        if (yVector) ys = transposeY_ ? Shape{1, ys[0]} : Shape{ys[0], 1};
        auto s = std::make_unique<State>();
        const std::int64_t m = transposeX_ ? xs[xs.rank() - 1] : xs[xs.rank() - 2];
        const std::int64_t kx = transposeX_ ? xs[xs.rank() - 2] : xs[xs.rank() - 1];
        const std::int64_t ky = transposeY_ ? ys[ys.rank() - 1] : ys[ys.rank() - 2];
        const std::int64_t n = transposeY_ ? ys[ys.rank() - 2] : ys[ys.rank() - 1];
        if (kx != ky) ctx.fail("inner dimensions differ: x " + x.shape.toString() + ", y " + y.shape.toString());
        Shape xb, yb;
        for (std::size_t k = 0; k + 2 < xs.rank(); ++k) xb.push(xs[k]);
        for (std::size_t k = 0; k + 2 < ys.rank(); ++k) yb.push(ys[k]);
        s->shapes.batch = ops::broadcastShapes(ctx, xb, yb);
        s->shapes.m = m;
        s->shapes.k = kx;
        s->shapes.n = n;
        // Compares the shapes before broadcasting, so true means both operands advance by one
        // matrix per batch.
        s->sameBatch = xb == yb;
        s->xBatchStrides = ops::broadcastStrides(xb, s->shapes.batch);
        s->yBatchStrides = ops::broadcastStrides(yb, s->shapes.batch);
        Shape out = s->shapes.batch;
        // For x [5] and y [2, 5, 3] the batch is [2] and m is dropped, giving [2, 3].
        if (!xVector) out.push(m);
        if (!yVector) out.push(n);
        s->shapes.out = out;
        ctx.output(0, type, out);
        ctx.setState(std::move(s));
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        if (linear_) {
            linear_->forward(x.f32(), x.count() / k_, out.f32(), dnnl_rt::Activation::none, ctx.threads());
            return;
        }
        const Tensor& y = ctx.in("y");
        const State& s = ctx.stateAs<State>();
        const auto [batchShape, m, k, n, outShape] = s.shapes;
        dnnl_rt::MatmulLayout layout;
        layout.m = m;
        layout.k = k;
        layout.n = n;
        // Element (i, j) of x is at i·rowStride + j·colStride; a transpose swaps them.
        layout.srcStrides = {m * k, transposeX_ ? 1 : k, transposeX_ ? m : 1};
        // The first stride steps between batches. For k = 3 and n = 2 a transposed y is stored as
        // [2, 3], and its element (2, 1) lies at 2 * 1 + 1 * 3 = 5, the last of six.
        layout.weiStrides = {k * n, transposeY_ ? 1 : n, transposeY_ ? k : 1};
        layout.dstStrides = {m * n, n, 1};
        const std::int64_t batches = batchShape.count();
        // With equal batch shapes one call covers all the products. Broadcast operands may have to
        // reuse a matrix, which a single batch stride can't describe in general, so they go one
        // product at a time.
        if (s.sameBatch) {
            layout.batch = batches;
            cache_.run(layout, x.f32(), y.f32(), nullptr, out.f32());
            return;
        }
        layout.batch = 1;
        for (std::int64_t b = 0; b < batches; ++b) {
            std::int64_t xo = 0, yo = 0, rest = b;
            // Splits b into batch coordinates, last dimension first. For x batches [2, 1] and y
            // batches [3] the result has [2, 3]; b = 5 is (1, 2) and pairs matrix 1 of x with
            // matrix 2 of y.
            for (std::size_t d = batchShape.rank(); d-- > 0;) {
                const std::int64_t c = rest % batchShape[d];
                rest /= batchShape[d];
                xo += c * s.xBatchStrides[d];
                yo += c * s.yBatchStrides[d];
            }
            cache_.run(layout, x.f32() + xo * m * k, y.f32() + yo * k * n, nullptr, out.f32() + b * m * n);
        }
    }

private:
    bool transposeX_, transposeY_;
    std::unique_ptr<dnnl_rt::Linear> linear_;
    // Meaningful only while linear_ is set.
    std::int64_t k_ = 0, n_ = 0;
    // Mutable because run is const but still works through the cache.
    mutable dnnl_rt::MatmulCache cache_;
};

}  // namespace

void registerLinearOps(KernelRegistry& r) {
    r.add("linear", [](LoadContext& ctx) -> std::unique_ptr<OpKernel> { return std::make_unique<LinearKernel>(ctx); });
    r.add("matmul", [](LoadContext& ctx) -> std::unique_ptr<OpKernel> { return std::make_unique<MatmulKernel>(ctx); });
}

}  // namespace tessarine::ml::mil
