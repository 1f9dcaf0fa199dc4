// lstm: forward, reverse or bidirectional, with the gate order and weight
// layout the operation set defines: weight_ih [4H, I] and weight_hh [4H, H]
// with gate blocks input, forget, output, cell ("ifoz"), bias = b_ih + b_hh
// [4H], peepholes [3H] for input, forget and output.
//
// The matrix products run on the linear-map kernels (8-bit weights in 8-bit
// integers), one time step at a time; a step of a one-step LSTM (a decoder
// step) allocates nothing.

#include <cmath>

#include "runtime/VectorMath.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/mil/ops/OpSupport.h"
#include "runtime/mil/ops/WeightLoading.h"

namespace tessarine::ml::mil {

namespace {

enum class GateActivation { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };

// The text is lowercased before matching, so "Sigmoid" and "TANH" are accepted. A name outside the
// list throws while the kernel is being built, before any step runs.
GateActivation gateActivation(const LoadContext& ctx, const char* name, const char* fallback) {
    std::string v = ctx.stringParam(name, fallback);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "sigmoid") return GateActivation::sigmoid;
    if (v == "tanh") return GateActivation::tanh;
    if (v == "relu") return GateActivation::relu;
    if (v == "linear") return GateActivation::linear;
    if (v == "hard_sigmoid") return GateActivation::hardSigmoid;
    if (v == "scaled_tanh") return GateActivation::scaledTanh;
    throw OpError("unknown activation '" + v + "' for " + name);
}

inline float activate(GateActivation a, float v) {
    switch (a) {
        case GateActivation::sigmoid: return 1.0f / (1.0f + std::exp(-v));
        case GateActivation::tanh:
        case GateActivation::scaledTanh: return std::tanh(v);
        case GateActivation::relu: return v > 0.0f ? v : 0.0f;
        case GateActivation::linear: return v;
        case GateActivation::hardSigmoid: return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f);
    }
    return v;
}

/// One direction's weights, rows reordered from ifoz to ifzo (the order the
/// fused cell update takes).
struct Direction {
    // `input` carries the bias and `recurrent` has none, because their products are summed into
    // the same gate values and the bias must count once.
    dnnl_rt::Linear input, recurrent;
    // Empty when the model has no peepholes, which the cell update tests for. There is no z part,
    // so this order needs no rearranging.
    std::vector<float> peephole;  // [3H]: i, f, o
};

// Builds a copy of a [4H, cols] weight matrix with its last two gate blocks swapped. Must stay in
// step with reorderedBias, since a row and its bias entry belong to the same gate.
dnnl_rt::WeightMatrix reorderedGates(const ConstValue& w, std::int64_t hidden) {
    dnnl_rt::WeightMatrix m = ops::weightMatrix(w, 4 * hidden);
    const std::int64_t cols = m.in();
    // Maps a destination row to the source row it is filled from. With H = 2, row 5 is block 2,
    // position 1, so it reads row 3 * 2 + 1 = 7.
    auto sourceRow = [hidden](std::int64_t r) {
        const std::int64_t block = r / hidden, within = r % hidden;
        static constexpr std::int64_t kFrom[4] = {0, 1, 3, 2};  // i f z o  <-  i f o z
        return kFrom[block] * hidden + within;
    };
    // Quantized weights stay in 8-bit form, so the reordering adds no rounding.
    if (m.quantized()) {
        Int8Rows rows = m.int8();
        // Starting from a full copy gives `out` the right sizes and leaves `rows` intact as the
        // source; swapping in place would overwrite rows that are still to be read.
        Int8Rows out = rows;
        for (std::int64_t r = 0; r < 4 * hidden; ++r) {
            const std::int64_t from = sourceRow(r);
            std::copy(rows.values.begin() + from * cols, rows.values.begin() + (from + 1) * cols, out.values.begin() + r * cols);
            // Each row has its own scale, which has to move with the row's values or the gate
            // would be scaled by another gate's factor.
            out.scales[static_cast<std::size_t>(r)] = rows.scales[static_cast<std::size_t>(from)];
        }
        return dnnl_rt::WeightMatrix::fromInt8(std::move(out));
    }
    std::vector<float> values(static_cast<std::size_t>(4 * hidden * cols));
    for (std::int64_t r = 0; r < 4 * hidden; ++r) {
        const float* from = m.floats() + sourceRow(r) * cols;
        std::copy(from, from + cols, values.begin() + r * cols);
    }
    return dnnl_rt::WeightMatrix::fromFloats(std::move(values), 4 * hidden, cols);
}

// Applies the same block swap as reorderedGates to the [4H] bias. An empty vector means no bias
// and is passed through; otherwise 4H entries are read.
std::vector<float> reorderedBias(const std::vector<float>& bias, std::int64_t hidden) {
    if (bias.empty()) return bias;
    std::vector<float> out(bias.size());
    static constexpr std::int64_t kFrom[4] = {0, 1, 3, 2};
    for (std::int64_t r = 0; r < 4 * hidden; ++r) out[static_cast<std::size_t>(r)] = bias[static_cast<std::size_t>(kFrom[r / hidden] * hidden + r % hidden)];
    return out;
}

class LstmKernel final : public OpKernel {
public:
    // Reads the options, then the weights. The order matters at the end: fused_ depends on the
    // activations, on clip_ and on whether load() found peepholes, so it is worked out after both
    // directions are loaded.
    explicit LstmKernel(LoadContext& ctx) {
        const std::string direction = ctx.stringParam("direction", "forward");
        if (direction != "forward" && direction != "reverse" && direction != "bidirectional") ctx.fail("unknown direction '" + direction + "'");
        reverse_ = direction == "reverse";
        bidirectional_ = direction == "bidirectional";
        outputSequence_ = ctx.boolParam("output_sequence", false);
        recurrentActivation_ = gateActivation(ctx, "recurrent_activation", "sigmoid");
        cellActivation_ = gateActivation(ctx, "cell_activation", "tanh");
        activation_ = gateActivation(ctx, "activation", "tanh");
        if (ctx.has("clip")) {
            clip_ = static_cast<float>(ctx.floatParam("clip"));
            // Written as a negated comparison so that NaN is rejected too. Zero has to be refused
            // because clip_ == 0 stands for "no clipping" elsewhere in the class.
            if (!(clip_ > 0.0f)) ctx.fail("clip must be positive");
        }
        load(ctx, "", forward_);
        if (bidirectional_) load(ctx, "_back", backward_);
        // The fused cell update serves the standard activations without extras.
        fused_ = recurrentActivation_ == GateActivation::sigmoid && cellActivation_ == GateActivation::tanh &&
                 activation_ == GateActivation::tanh && clip_ == 0.0f && forward_.peephole.empty() && backward_.peephole.empty();
        for (const char* name : {"weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back", "weight_hh_back", "bias_back", "peephole_back"}) {
            ctx.absorb(name);
        }
    }

    // The sizes plan() settles for one input shape, which run() reads back. outSteps is the first
    // dimension of output 0: every step, or 1 when the sequence is not wanted.
    struct State final : StepState {
        std::int64_t steps = 0, batch = 0, outSteps = 0;
    };

    // Checks the input shapes, declares the three outputs and reserves the scratch memory that
    // runDirection divides up. A bidirectional kernel doubles the last dimension of each output,
    // with the forward half first.
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() != 3 || x.shape[2] != input_) {
            ctx.fail("x has shape " + x.shape.toString() + ", expected [steps, batch, " + std::to_string(input_) + "]");
        }
        const std::int64_t d = bidirectional_ ? 2 : 1;
        auto s = std::make_unique<State>();
        s->steps = x.shape[0];
        s->batch = x.shape[1];
        s->outSteps = outputSequence_ ? s->steps : 1;
        for (const char* state : {"initial_h", "initial_c"}) {
            const ValueInfo& v = ctx.input(state);
            // Compares element counts, not dimensions, so any shape holding batch * d * H values
            // is accepted; runDirection reads them as [batch, d * H].
            if (v.shape.count() != s->batch * d * hidden_) ctx.fail(std::string(state) + " has shape " + v.shape.toString() + ", expected [" + std::to_string(s->batch) + ", " + std::to_string(d * hidden_) + "]");
        }
        // A floating-point x passes its type on to the outputs; for other types they become fp32.
        const DType type = isFloat(x.dtype) ? x.dtype : DType::fp32;
        ctx.output(0, type, Shape{s->outSteps, s->batch, d * hidden_});
        ctx.output(1, type, Shape{s->batch, d * hidden_});
        ctx.output(2, type, Shape{s->batch, d * hidden_});
        // Per direction: the input projections of every step, and h, c, recurrent product.
        const std::int64_t floats = s->steps * s->batch * 4 * hidden_ + s->batch * (4 * hidden_ + 2 * hidden_);
        ctx.scratch(static_cast<std::size_t>(floats) * sizeof(float));
        ctx.setState(std::move(s));
    }

    // The directions run in turn because they share the scratch buffer. The last argument selects
    // the half of each output row that a direction fills, so neither overwrites the other's
    // results.
    void run(RunContext& ctx) const override {
        const State& s = ctx.stateAs<State>();
        runDirection(ctx, s, forward_, reverse_, 0);
        if (bidirectional_) runDirection(ctx, s, backward_, true, 1);
    }

private:
    void load(LoadContext& ctx, const std::string& suffix, Direction& dir) {
        const ConstPtr wih = ctx.requireConstant("weight_ih" + suffix);
        const ConstPtr whh = ctx.requireConstant("weight_hh" + suffix);
        if (wih->shape().rank() != 2 || whh->shape().rank() != 2 || whh->shape()[0] != 4 * whh->shape()[1] ||
            wih->shape()[0] != whh->shape()[0]) {
            ctx.fail("weight_ih" + suffix + " and weight_hh" + suffix + " must be [4H, I] and [4H, H]");
        }
        hidden_ = whh->shape()[1];
        input_ = wih->shape()[1];
        if (input_ > dnnl_rt::Int8MatrixVector::kMaxInputs || hidden_ > dnnl_rt::Int8MatrixVector::kMaxInputs) {
            ctx.fail("the LSTM is wider than the step kernels take");
        }
        dnnl_rt::LinearOptions steps;
        steps.steps = true;
        dir.input = dnnl_rt::Linear::create(reorderedGates(*wih, hidden_), reorderedBias(ops::biasValues(ctx, ("bias" + suffix).c_str(), 4 * hidden_), hidden_), steps);
        dir.recurrent = dnnl_rt::Linear::create(reorderedGates(*whh, hidden_), {}, steps);
        if (ctx.has("peephole" + suffix)) dir.peephole = ops::biasValues(ctx, ("peephole" + suffix).c_str(), 3 * hidden_);
    }

    // Runs one direction over the whole sequence: projects all inputs, loads the initial state
    // into scratch, steps through time updating h and c in place, then writes the final state.
    // `index` is 0 or 1 and chooses the part of the state and output rows used.
    void runDirection(RunContext& ctx, const State& s, const Direction& dir, bool backwards, std::int64_t index) const {
        const Tensor& x = ctx.in("x");
        const Tensor& h0 = ctx.in("initial_h");
        const Tensor& c0 = ctx.in("initial_c");
        const Tensor& y = ctx.out(0);
        const Tensor& hOut = ctx.out(1);
        const Tensor& cOut = ctx.out(2);
        const std::int64_t H = hidden_, B = s.batch, T = s.steps;
        const std::int64_t d = bidirectional_ ? 2 : 1;
        // The four regions lie back to back, and their sizes add up to what plan() reserved. A
        // change to one of them has to be made in both places.
        float* projected = static_cast<float*>(ctx.scratch());  // [T·B, 4H]
        float* gates = projected + T * B * 4 * H;                 // [B, 4H]
        float* h = gates + B * 4 * H;                             // [B, H]
        float* c = h + B * H;                                     // [B, H]
        const int threads = ctx.threads();
        // The input projections don't depend on h, so all T * B rows go through one call. The
        // recurrent products can't be batched over time, as each step needs the h of the step
        // before.
        dir.input.forward(x.f32(), T * B, projected, dnnl_rt::Activation::none, threads);
        for (std::int64_t b = 0; b < B; ++b) {
            for (std::int64_t j = 0; j < H; ++j) {
                // State rows hold d directions side by side. With d = 2, H = 3, b = 1 and index =
                // 1, the first value read is at 1 * 2 * 3 + 1 * 3 = 9.
                h[b * H + j] = h0.f32()[b * d * H + index * H + j];
                c[b * H + j] = c0.f32()[b * d * H + index * H + j];
            }
        }
        for (std::int64_t step = 0; step < T; ++step) {
            // `step` counts the updates and t is the position in time. For T = 4 a backward pass
            // visits t = 3, 2, 1, 0.
            const std::int64_t t = backwards ? T - 1 - step : step;
            for (std::int64_t b = 0; b < B; ++b) {
                float* g = gates + b * 4 * H;
                // This product fills g first and the projection is added to it below, so the two
                // can't trade places. It reads the row's previous h, which the cell update then
                // overwrites.
                dir.recurrent.forward(h + b * H, 1, g, dnnl_rt::Activation::none, threads);
                const float* p = projected + (t * B + b) * 4 * H;
#pragma omp simd
                for (std::int64_t i = 0; i < 4 * H; ++i) g[i] += p[i];
                if (fused_) {
                    // The cell state is passed as both source and destination, so c is updated in
                    // place, as cell() does.
                    vmath::lstmCell(g, c + b * H, c + b * H, h + b * H, H);
                } else {
                    cell(g, c + b * H, h + b * H, dir.peephole);
                }
                if (outputSequence_ || step == T - 1) {
                    // Sequence output is stored at t, not at step, so row t of both directions
                    // describes the same input position. Without the sequence, the state after the
                    // last update goes to row 0; for a backward pass that is the state after
                    // reading t = 0.
                    const std::int64_t row = outputSequence_ ? t : 0;
                    std::copy(h + b * H, h + (b + 1) * H, y.f32() + (row * B + b) * d * H + index * H);
                }
            }
        }
        // h and c now hold the state after the last update, or the initial state if there were no
        // steps.
        for (std::int64_t b = 0; b < B; ++b) {
            std::copy(h + b * H, h + (b + 1) * H, hOut.f32() + b * d * H + index * H);
            std::copy(c + b * H, c + (b + 1) * H, cOut.f32() + b * d * H + index * H);
        }
    }

    /// The cell update with any activations, clip and peepholes (gates in i f z o order).
    void cell(const float* g, float* c, float* h, const std::vector<float>& peephole) const {
        const std::int64_t H = hidden_;
        for (std::int64_t j = 0; j < H; ++j) {
            float gi = g[j], gf = g[H + j], gz = g[2 * H + j], go = g[3 * H + j];
            // The input and forget gates look at the cell value from before this step, so they are
            // computed while c[j] is still the old one.
            if (!peephole.empty()) {
                gi += peephole[static_cast<std::size_t>(j)] * c[j];
                gf += peephole[static_cast<std::size_t>(H + j)] * c[j];
            }
            const float i = activate(recurrentActivation_, gi);
            const float f = activate(recurrentActivation_, gf);
            float z = activate(cellActivation_, gz);
            // Clipping applies to the candidate value z, not to the cell state. After tanh it has
            // an effect just for limits below 1.
            if (clip_ > 0.0f) z = std::min(std::max(z, -clip_), clip_);
            // With f = 0.5, c = 2, i = 0.25 and z = 1, the new cell value is 1.25.
            const float next = f * c[j] + i * z;
            // Unlike the other two gates, the output gate's peephole uses the new cell value, so
            // this must follow the computation of `next`.
            if (!peephole.empty()) go += peephole[static_cast<std::size_t>(2 * H + j)] * next;
            const float o = activate(recurrentActivation_, go);
            c[j] = next;
            h[j] = o * activate(activation_, next);
        }
    }

    bool reverse_ = false, bidirectional_ = false, outputSequence_ = false, fused_ = true;
    GateActivation recurrentActivation_ = GateActivation::sigmoid, cellActivation_ = GateActivation::tanh,
                   activation_ = GateActivation::tanh;
    // 0 means no clipping.
    float clip_ = 0.0f;
    std::int64_t hidden_ = 0, input_ = 0;
    // A kernel with direction "reverse" also keeps its weights in forward_ and just walks time
    // backwards. backward_ is filled for bidirectional kernels and otherwise stays empty, which
    // the peephole test for fused_ relies on.
    Direction forward_, backward_;
};

}  // namespace

void registerRecurrentOps(KernelRegistry& r) {
    r.add("lstm", [](LoadContext& ctx) -> std::unique_ptr<OpKernel> { return std::make_unique<LstmKernel>(ctx); });
}

}  // namespace tessarine::ml::mil
