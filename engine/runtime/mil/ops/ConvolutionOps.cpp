// conv and conv_transpose over channel-first tensors [N, C, *spatial] (1-D and
// 2-D). A pointwise convolution (1×1 kernel, stride 1, no padding) is a linear
// map over the positions and runs on the linear-map kernels (the layout the
// conversion tools use for linear layers: [1, C, 1, T]); a
// depthwise convolution runs directly on the planes, every other one on oneDNN
// primitives made once per input size.

#include <algorithm>
#include <map>
#include <mutex>

#include "runtime/VectorMath.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/dnnl/MatmulCache.h"
#include "runtime/mil/ops/OpSupport.h"
#include "runtime/mil/ops/WeightLoading.h"

namespace tessarine::ml::mil {

namespace {

using dnnl::memory;

// Runs convolutions and transposed convolutions in three stages: the constructors read weight,
// bias and parameters, plan turns an input shape into padding and output sizes, and run computes
// from that State. ConvKernel settles its path once, at load: a Linear if pointwise_ is set,
// direct loops if depthwise_ is set, oneDNN otherwise. The kernels stay const while running, so
// sizes live in the State; the exception is ConvKernel's map of primitives, which a mutex guards.
// ConvTransposeKernel rearranges its weights at load and sets up its primitive in each run. A 1-D
// case is treated as an image of height 1.
struct ConvParams {
    std::size_t spatial = 0;            // 1 or 2
    std::int64_t groups = 1;
    // A 1-D convolution uses entry 0 only. Entry 1 keeps its neutral default, so products over
    // both entries, such as kernel[0] * kernel[1], hold for both ranks.
    std::array<std::int64_t, 2> kernel{1, 1}, strides{1, 1}, dilations{1, 1}, padBegin{0, 0}, padEnd{0, 0};
    std::string padType = "valid";
    // Begin and end for each dimension in turn: begin 0, end 0, begin 1, end 1. It is filled for
    // the custom type only.
    std::vector<std::int64_t> customPad;
};

/// Reads strides, dilations, groups and padding (padding is resolved per input size).
ConvParams readParams(const LoadContext& ctx, const Shape& weight) {
    ConvParams p;
    // The first two weight dimensions are channels and the rest is the kernel, so rank 3 means 1-D
    // and rank 4 means 2-D.
    if (weight.rank() < 3 || weight.rank() > 4) ctx.fail("only 1-D and 2-D convolutions are supported (weight " + weight.toString() + ")");
    p.spatial = weight.rank() - 2;
    for (std::size_t d = 0; d < p.spatial; ++d) p.kernel[d] = weight[2 + d];
    p.groups = ctx.intParam("groups", 1);
    if (p.groups < 1) ctx.fail("groups must be positive");
    // A missing parameter leaves the default of 1 in place. Values below 1 must fail here, because
    // strides are divisors in the size calculations later on.
    auto readPair = [&](const char* name, std::array<std::int64_t, 2>& into) {
        if (auto v = ctx.intsParamIfPresent(name)) {
            if (v->size() != p.spatial) ctx.fail(std::string(name) + " needs one value per spatial dimension");
            for (std::size_t d = 0; d < p.spatial; ++d) {
                if ((*v)[d] < 1) ctx.fail(std::string(name) + " must be positive");
                into[d] = (*v)[d];
            }
        }
    };
    readPair("strides", p.strides);
    readPair("dilations", p.dilations);
    // Without a pad_type, the mere presence of `pad` selects custom padding. With an explicit type
    // other than custom, `pad` is not read.
    p.padType = ctx.stringParam("pad_type", ctx.has("pad") ? "custom" : "valid");
    if (p.padType != "valid" && p.padType != "same" && p.padType != "same_lower" && p.padType != "custom") {
        ctx.fail("unknown pad_type '" + p.padType + "'");
    }
    if (p.padType == "custom") {
        // A custom type without `pad` means zero padding on every side.
        p.customPad = ctx.intsParamIfPresent("pad").value_or(std::vector<std::int64_t>(2 * p.spatial, 0));
        if (p.customPad.size() != 2 * p.spatial) ctx.fail("pad needs two values per spatial dimension");
        for (std::int64_t v : p.customPad) {
            if (v < 0) ctx.fail("pad must not be negative");
        }
    }
    return p;
}

/// Padding and output size of dimension d for an input of `size`.
void resolvePadding(ConvParams& p, std::size_t d, std::int64_t size) {
    // The span of the dilated kernel: 3 taps with dilation 2 reach over (3 - 1) * 2 + 1 = 5
    // inputs.
    const std::int64_t k = (p.kernel[d] - 1) * p.dilations[d] + 1;
    const std::int64_t s = p.strides[d];
    if (p.padType == "valid") {
        p.padBegin[d] = p.padEnd[d] = 0;
    } else if (p.padType == "custom") {
        p.padBegin[d] = p.customPad[2 * d];
        p.padEnd[d] = p.customPad[2 * d + 1];
    } else {
        // Chooses the total so that the output has size / stride elements, rounded up. Size 10,
        // stride 2 and a span of 3 give 2 * 5 - 10 + 3 - 2 = 1. The result would be negative where
        // the stride exceeds the span, as with size 4, stride 4 and span 1, hence the floor of 0.
        const std::int64_t total = std::max<std::int64_t>(0, s * ((size + s - 1) / s) - size + k - s);
        const std::int64_t small = total / 2;
        // An odd total puts the extra element at the end for `same` and at the beginning for
        // `same_lower`: a total of 1 becomes 0 and 1, or 1 and 0.
        p.padBegin[d] = p.padType == "same" ? small : total - small;
        p.padEnd[d] = total - p.padBegin[d];
    }
}

class ConvKernel final : public OpKernel {
public:
    explicit ConvKernel(LoadContext& ctx) {
        const ConstPtr w = ctx.requireConstant("weight");
        if (w->isString()) ctx.fail("weight must be numeric");
        weightShape_ = w->shape();
        params_ = readParams(ctx, weightShape_);
        // The weight is laid out [outputs, inputs per group, kernel...], so the input channel
        // count is inPerGroup_ * groups, which plan checks against x.
        outChannels_ = weightShape_[0];
        inPerGroup_ = weightShape_[1];
        if (outChannels_ % params_.groups != 0) ctx.fail("output channels must be a multiple of groups");
        bias_ = ops::biasValues(ctx, "bias", outChannels_);
        // Dilation is not tested, because a kernel of 1 spans one input whatever the dilation. For
        // 1-D the second entries are still 1 and pass.
        const bool pointwise = params_.groups == 1 && params_.kernel[0] == 1 && params_.kernel[1] == 1 &&
                               params_.strides[0] == 1 && params_.strides[1] == 1 &&
                               (params_.padType == "valid" ||
                                (params_.padType == "custom" &&
                                 std::all_of(params_.customPad.begin(), params_.customPad.end(), [](std::int64_t v) { return v == 0; })));
        if (pointwise) {
            const ValueType& x = ctx.declaredInput("x");
            // The number of spatial positions in the declared input; 0 stands for a size not known
            // at load time.
            std::int64_t positions = 0;
            if (x.isStatic() && x.rank() >= 3) {
                positions = 1;
                for (std::size_t d = 2; d < x.rank(); ++d) positions *= x.dims[d].size;
            }
            dnnl_rt::LinearOptions options;
            // Only a declared input with exactly one position counts as a step: run then passes a
            // single vector per batch element instead of a matrix.
            options.steps = positions == 1;
            options.floatCompute = ctx.configuration().floatCompute;
            options.activationRange = dnnl_rt::ActivationRange::eachRow;  // as in LinearOps
            const dnnl_rt::WeightMatrix matrix = ops::weightMatrix(*w, outChannels_);
            // A quantised weight used one step at a time, with more inputs than Int8MatrixVector
            // accepts, gets no Linear. It falls through to the block below and is expanded to
            // floats like any other convolution.
            if (!(options.steps && matrix.quantized() && inPerGroup_ > dnnl_rt::Int8MatrixVector::kMaxInputs)) {
                pointwise_ = std::make_unique<dnnl_rt::Linear>(dnnl_rt::Linear::create(matrix, bias_, options));
            }
        }
        if (!pointwise_) {
            weights_ = w->floatValues();  // small kernels and depthwise filters; copied so the file can go
            // One input and one output per channel. A group count of 1 is left to the general
            // path, and so are several outputs per channel, such as 32 groups with 64 outputs.
            depthwise_ = inPerGroup_ == 1 && params_.groups > 1 && params_.groups == outChannels_;
        }
        // Comes after both branches, since either of them still reads the weight through `w`.
        ctx.absorb("weight");
        ctx.absorb("bias");
    }

    struct State final : StepState {
        // A copy of the kernel's parameters, because resolvePadding writes the padding for this
        // input size into it while params_ stays as loaded.
        ConvParams params;
        std::int64_t n = 0, c = 0, positions = 0;
        // The second entries stay 1 for 1-D input, so in[0] * in[1] is the number of positions for
        // both ranks.
        std::array<std::int64_t, 2> in{1, 1}, out{1, 1};
    };

    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() != params_.spatial + 2) ctx.fail("x has shape " + x.shape.toString() + ", expected rank " + std::to_string(params_.spatial + 2));
        if (x.shape[1] != inPerGroup_ * params_.groups) {
            ctx.fail("x has " + std::to_string(x.shape[1]) + " channels, the weight takes " + std::to_string(inPerGroup_ * params_.groups));
        }
        auto s = std::make_unique<State>();
        s->params = params_;
        s->n = x.shape[0];
        s->c = x.shape[1];
        Shape out{x.shape[0], outChannels_};
        for (std::size_t d = 0; d < params_.spatial; ++d) {
            const std::int64_t size = x.shape[2 + d];
            resolvePadding(s->params, d, size);
            const std::int64_t k = (params_.kernel[d] - 1) * params_.dilations[d] + 1;
            const std::int64_t padded = size + s->params.padBegin[d] + s->params.padEnd[d];
            // Must come before the output size is computed: the division below expects a
            // difference of zero or more.
            if (padded < k) ctx.fail("the input is smaller than the kernel");
            s->in[d] = size;
            // Counts the places where the kernel fits: size 10, span 3, stride 2 and no padding
            // give (10 - 3) / 2 + 1 = 4. The input left over at the end is ignored.
            s->out[d] = (padded - k) / params_.strides[d] + 1;
            out.push(s->out[d]);
        }
        s->positions = s->in[0] * s->in[1];
        // A single position needs no scratch, since its channels already lie next to each other.
        // Otherwise the space holds the transposed input and then the result, and each batch
        // element uses it again.
        if (pointwise_ && s->positions > 1) {
            // [C, P] -> [P, C] for the linear map and back.
            ctx.scratch(static_cast<std::size_t>(s->positions * (s->c + outChannels_)) * sizeof(float));
        }
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, out);
        ctx.setState(std::move(s));
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        // The order matters little for the result but the flags do: with pointwise_ set, weights_
        // is empty and neither of the other paths could run.
        if (pointwise_) {
            runPointwise(x, y, s, static_cast<float*>(ctx.scratch()), ctx.threads());
        } else if (depthwise_) {
            runDepthwise(x, y, s, ctx.threads());
        } else {
            runGeneral(x, y, s);
        }
    }

private:
    void runPointwise(const Tensor& x, const Tensor& y, const State& s, float* scratch, int threads) const {
        const std::int64_t p = s.positions, c = s.c, o = outChannels_;
        for (std::int64_t b = 0; b < s.n; ++b) {
            const float* src = x.f32() + b * c * p;
            float* dst = y.f32() + b * o * p;
            // [C, 1] and [1, C] are the same in memory, so the map reads x and writes y directly.
            // plan reserved no scratch for this case, so it must not be touched here.
            if (p == 1) {
                pointwise_->forward(src, 1, dst, dnnl_rt::Activation::none, threads);
                continue;
            }
            float* rows = scratch;           // [p, c]
            float* result = scratch + p * c;  // [p, o]
            transpose(src, c, p, rows, threads);
            pointwise_->forward(rows, p, result, dnnl_rt::Activation::none, threads);
            transpose(result, p, o, dst, threads);
        }
    }

    /// dst [cols, rows] = src [rows, cols]ᵀ, the longer side split over the threads.
    static void transpose(const float* src, std::int64_t rows, std::int64_t cols, float* dst, int threads) {
        const bool byRows = rows >= cols;
        // Work is handed out in blocks of 8 along the longer side, and the last block is cut
        // short: a side of 20 makes 3 blocks, the third covering 16 to 19.
        const std::int64_t blocks = ((byRows ? rows : cols) + 7) / 8;
        ops::parallelFor(blocks, rows * cols, threads, [&](std::int64_t begin, std::int64_t end) {
            const std::int64_t from = begin * 8, to = std::min(end * 8, byRows ? rows : cols);
            if (byRows) {
                // A range of source rows becomes a range of columns in dst; in the other branch a
                // range of source columns becomes whole rows of dst. Either way the threads write
                // to separate elements.
                vmath::transpose(src + from * cols, to - from, cols, cols, dst + from, rows);
            } else {
                vmath::transpose(src + from, rows, to - from, cols, dst + from * rows, rows);
            }
        });
    }

    /// One filter per channel (groups = channels = outputs), computed directly on
    /// the channel-first planes: oneDNN has no fast path for this layout, and
    /// along a plane's contiguous rows the taps vectorise.
    void runDepthwise(const Tensor& x, const Tensor& y, const State& s, int threads) const {
        const ConvParams& p = s.params;
        const bool twoD = p.spatial == 2;
        // For 1-D the only dimension is taken as the width, so that the innermost loop runs along
        // contiguous data.
        const std::int64_t ih = twoD ? s.in[0] : 1, iw = twoD ? s.in[1] : s.in[0];
        const std::int64_t oh = twoD ? s.out[0] : 1, ow = twoD ? s.out[1] : s.out[0];
        const std::int64_t kh = twoD ? p.kernel[0] : 1, kw = twoD ? p.kernel[1] : p.kernel[0];
        const std::int64_t sh = twoD ? p.strides[0] : 1, sw = twoD ? p.strides[1] : p.strides[0];
        const std::int64_t dh = twoD ? p.dilations[0] : 1, dw = twoD ? p.dilations[1] : p.dilations[0];
        const std::int64_t pt = twoD ? p.padBegin[0] : 0, pl = twoD ? p.padBegin[1] : p.padBegin[0];
        // Batch and channel are joined into one index to share out the work. The remainder gives
        // back the channel: with 3 channels, plane 4 is channel 1 of the second batch element,
        // which uses the same filter as plane 1.
        const std::int64_t planes = s.n * s.c;
        ops::parallelFor(planes, planes * oh * ow * kh * kw, threads, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t plane = begin; plane < end; ++plane) {
                const std::int64_t channel = plane % s.c;
                const float* in = x.f32() + plane * ih * iw;
                float* out = y.f32() + plane * oh * ow;
                const float* w = weights_.data() + channel * kh * kw;
                const float b = bias_.empty() ? 0.0f : bias_[static_cast<std::size_t>(channel)];
                for (std::int64_t oy = 0; oy < oh; ++oy) {
                    float* row = out + oy * ow;
                    // Each output row starts at the bias and the taps are added on top, so this
                    // fill must come before the kernel loops.
                    std::fill(row, row + ow, b);
                    for (std::int64_t ky = 0; ky < kh; ++ky) {
                        // The input row that kernel row ky meets for output row oy. A row outside
                        // the input is zero padding and adds nothing, so it is skipped.
                        const std::int64_t iy = oy * sh + ky * dh - pt;
                        if (iy < 0 || iy >= ih) continue;
                        const float* source = in + iy * iw;
                        for (std::int64_t kx = 0; kx < kw; ++kx) {
                            const float tap = w[ky * kw + kx];
                            const std::int64_t shift = kx * dw - pl;  // ix = ox · sw + shift
                            // Outputs whose input lies inside the row: 0 <= ox · sw + shift < iw.
                            const std::int64_t first = shift >= 0 ? 0 : (-shift + sw - 1) / sw;
                            // The first and last bounds replace a test per element. With a row of
                            // 10, stride 2 and shift -1, first is (1 + 1) / 2 = 1, as output 0
                            // would read index -1. The upper bound is (10 + 1 + 1) / 2 = 6, as
                            // output 5 reads index 9 and output 6 would read 11; it is then
                            // limited to ow. A tap lying wholly past the row gives 0 and an empty
                            // loop.
                            const std::int64_t last = std::min(ow, iw - shift <= 0 ? 0 : (iw - shift + sw - 1) / sw);
                            // The same sum as the other loop, but with the stride gone both rows
                            // are read in step, one element after another.
                            if (sw == 1) {
                                for (std::int64_t ox = first; ox < last; ++ox) row[ox] += tap * source[ox + shift];
                            } else {
                                for (std::int64_t ox = first; ox < last; ++ox) row[ox] += tap * source[ox * sw + shift];
                            }
                        }
                    }
                }
            }
        });
    }

    // What is needed to execute one input size. The descriptors describe the buffers that
    // runGeneral wraps on each call; the weights are a copy of their own in the layout the
    // primitive asked for.
    struct Primitive {
        dnnl::convolution_forward primitive;
        memory weights;
        memory::desc src, dst, bias, scratchpad;
    };

    std::shared_ptr<const Primitive> primitive(const State& s) const {
        // Channels, kernel and strides are fixed per kernel object and padding follows from the
        // size, so batch and spatial sizes identify a primitive. The last entry is always 0.
        const std::array<std::int64_t, 4> key{s.n, s.in[0], s.in[1], 0};
        {
            // The lock is held for the lookup only, so building a primitive does not block runs of
            // other sizes. Two threads may then build the same one, which the emplace at the end
            // sorts out.
            std::lock_guard lock(mutex_);
            if (auto it = cache_.find(key); it != cache_.end()) return it->second;
        }
        const dnnl::engine& engine = dnnl_rt::cpuEngine();
        const ConvParams& p = s.params;
        const std::int64_t g = p.groups;
        // 1-D convolutions run as 2-D ones of height 1.
        const std::int64_t ih = p.spatial == 2 ? s.in[0] : 1, iw = p.spatial == 2 ? s.in[1] : s.in[0];
        const std::int64_t oh = p.spatial == 2 ? s.out[0] : 1, ow = p.spatial == 2 ? s.out[1] : s.out[0];
        const std::int64_t kh = p.spatial == 2 ? p.kernel[0] : 1, kw = p.spatial == 2 ? p.kernel[1] : p.kernel[0];
        const std::int64_t sh = p.spatial == 2 ? p.strides[0] : 1, sw = p.spatial == 2 ? p.strides[1] : p.strides[0];
        const std::int64_t dh = p.spatial == 2 ? p.dilations[0] : 1, dw = p.spatial == 2 ? p.dilations[1] : p.dilations[0];
        const std::int64_t pt = p.spatial == 2 ? p.padBegin[0] : 0, pb = p.spatial == 2 ? p.padEnd[0] : 0;
        const std::int64_t pl = p.spatial == 2 ? p.padBegin[1] : p.padBegin[0], pr = p.spatial == 2 ? p.padEnd[1] : p.padEnd[0];
        auto made = std::make_shared<Primitive>();
        made->src = memory::desc({s.n, s.c, ih, iw}, memory::data_type::f32, memory::format_tag::nchw);
        made->dst = memory::desc({s.n, outChannels_, oh, ow}, memory::data_type::f32, memory::format_tag::nchw);
        made->bias = memory::desc({outChannels_}, memory::data_type::f32, memory::format_tag::a);
        // Splitting the outputs into groups changes only the description, not the data: 8 outputs
        // in 4 groups are [4, 2, ...] in the same order as [8, ...].
        const memory::desc user =
            g == 1 ? memory::desc({outChannels_, inPerGroup_, kh, kw}, memory::data_type::f32, memory::format_tag::oihw)
                   : memory::desc({g, outChannels_ / g, inPerGroup_, kh, kw}, memory::data_type::f32, memory::format_tag::goihw);
        // Leaves the weight layout to oneDNN, which is why the weights are reordered below before
        // they can be used.
        const memory::desc any(user.dims(), memory::data_type::f32, memory::format_tag::any);
        // oneDNN counts dilation from 0 for adjacent taps, hence the - 1 on both values.
        dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                             made->src, any, made->bias, made->dst, {sh, sw}, {dh - 1, dw - 1},
                                             {pt, pl}, {pb, pr});
        dnnl_rt::requireCodeSpace();
        dnnl::convolution_forward::primitive_desc pd(desc, dnnl_rt::primitiveAttr(dnnl_rt::Activation::none), engine);
        made->primitive = dnnl::convolution_forward(pd);
        made->scratchpad = pd.scratchpad_desc();
        // The cast only satisfies the memory constructor; the reorder reads from this buffer.
        memory userMemory(user, engine, const_cast<float*>(weights_.data()));
        made->weights = memory(pd.weights_desc(), engine);
        dnnl::stream stream(engine);
        dnnl::reorder(userMemory, made->weights).execute(stream, userMemory, made->weights);
        // The reorder has to be finished before another thread can find the primitive in the
        // cache.
        stream.wait();
        std::lock_guard lock(mutex_);
        // Bounds the memory used when input sizes keep changing. Clearing is harmless to a run in
        // progress, which holds its own shared_ptr.
        if (cache_.size() >= 64) cache_.clear();
        // If another thread has stored this key in the meantime, emplace keeps that entry and
        // returns it, and the one made here is dropped.
        return cache_.emplace(key, std::move(made)).first->second;
    }

    void runGeneral(const Tensor& x, const Tensor& y, const State& s) const {
        // Holding the shared_ptr for the whole call keeps the primitive alive even if another
        // thread clears the cache.
        const std::shared_ptr<const Primitive> p = primitive(s);
        const dnnl::engine& engine = dnnl_rt::cpuEngine();
        std::vector<float> zeros;
        const float* bias = bias_.data();
        // The primitive is always described with a bias, so a convolution without one passes
        // zeros.
        if (bias_.empty()) {
            zeros.assign(static_cast<std::size_t>(outChannels_), 0.0f);
            bias = zeros.data();
        }
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(p->src, engine, x.data)},
                                             {DNNL_ARG_WEIGHTS, p->weights},
                                             {DNNL_ARG_BIAS, memory(p->bias, engine, const_cast<float*>(bias))},
                                             {DNNL_ARG_DST, memory(p->dst, engine, y.data)}};
        // The scratchpad is handed over only when there is one; an empty memory object tests
        // false.
        if (memory scratchpad = dnnl_rt::threadScratchpad(p->scratchpad)) args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
        dnnl::stream& stream = dnnl_rt::threadStream();
        p->primitive.execute(stream, args);
        // Nothing may still be running on return, because `zeros` is local and the other buffers
        // belong to the caller.
        stream.wait();
    }

    Shape weightShape_;
    ConvParams params_;
    std::int64_t outChannels_ = 0, inPerGroup_ = 0;
    // weights_ is filled only when there is no pointwise_; an empty bias_ means that the
    // convolution has none.
    std::vector<float> weights_, bias_;
    std::unique_ptr<dnnl_rt::Linear> pointwise_;
    bool depthwise_ = false;
    // Mutable like the cache, because run is const and still adds primitives. Every access to
    // cache_ takes this lock.
    mutable std::mutex mutex_;
    mutable std::map<std::array<std::int64_t, 4>, std::shared_ptr<const Primitive>> cache_;
};

class ConvTransposeKernel final : public OpKernel {
public:
    explicit ConvTransposeKernel(LoadContext& ctx) {
        const ConstPtr w = ctx.requireConstant("weight");
        if (w->isString()) ctx.fail("weight must be numeric");
        const Shape ws = w->shape();
        params_ = readParams(ctx, ws);
        // Here the weight begins with the input channels, the reverse of conv, and its second
        // dimension counts the outputs of one group.
        inChannels_ = ws[0];
        outPerGroup_ = ws[1];
        if (inChannels_ % params_.groups != 0) ctx.fail("input channels must be a multiple of groups");
        outChannels_ = outPerGroup_ * params_.groups;
        bias_ = ops::biasValues(ctx, "bias", outChannels_);
        if (ctx.has("output_shape")) outputShape_ = ctx.intsParam("output_shape");
        // [C_in, C_out/g, k...] -> oneDNN's [g, C_out/g, C_in/g, k...].
        const std::vector<float> values = w->floatValues();
        const std::int64_t g = params_.groups, inPer = inChannels_ / g;
        // Elements in one filter; for 1-D the second factor is 1.
        const std::int64_t k = params_.kernel[0] * params_.kernel[1];
        weights_.resize(values.size());
        for (std::int64_t gi = 0; gi < g; ++gi) {
            for (std::int64_t i = 0; i < inPer; ++i) {
                for (std::int64_t o = 0; o < outPerGroup_; ++o) {
                    // Input and output channel swap places within each group while each filter of
                    // k elements moves as a whole. With 2 groups of 3 inputs and 4 outputs, group
                    // 1, input 0, output 1 moves from filter (3 + 0) * 4 + 1 = 13 to filter (4 +
                    // 1) * 3 + 0 = 15.
                    const float* from = values.data() + ((gi * inPer + i) * outPerGroup_ + o) * k;
                    float* to = weights_.data() + ((gi * outPerGroup_ + o) * inPer + i) * k;
                    std::copy(from, from + k, to);
                }
            }
        }
        ctx.absorb("weight");
        ctx.absorb("bias");
    }

    struct State final : StepState {
        std::int64_t n = 0;
        // For a transposed convolution the padding is what is cut off the full output at either
        // side, not something added to the input.
        std::array<std::int64_t, 2> in{1, 1}, out{1, 1}, padBegin{0, 0}, padEnd{0, 0};
    };

    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        if (x.shape.rank() != params_.spatial + 2 || x.shape[1] != inChannels_) {
            ctx.fail("x has shape " + x.shape.toString() + ", expected [N, " + std::to_string(inChannels_) + ", ...] of rank " +
                     std::to_string(params_.spatial + 2));
        }
        auto s = std::make_unique<State>();
        s->n = x.shape[0];
        Shape out{x.shape[0], outChannels_};
        for (std::size_t d = 0; d < params_.spatial; ++d) {
            const std::int64_t size = x.shape[2 + d];
            const std::int64_t k = (params_.kernel[d] - 1) * params_.dilations[d] + 1;
            // The output before cropping: 5 inputs with stride 2 and a span of 3 give 4 * 2 + 3 =
            // 11.
            const std::int64_t full = (size - 1) * params_.strides[d] + k;
            std::int64_t outSize = full;
            // output_shape takes precedence over the padding type for the size. Only its spatial
            // entries are used; batch and channels come from x and the weight.
            if (!outputShape_.empty()) {
                if (outputShape_.size() != params_.spatial + 2) ctx.fail("output_shape must have the rank of x");
                outSize = outputShape_[2 + d];
            } else if (params_.padType == "custom") {
                outSize = full - params_.customPad[2 * d] - params_.customPad[2 * d + 1];
            } else if (params_.padType == "same" || params_.padType == "same_lower") {
                // `same` asks for size times stride: 5 inputs with stride 2 give 10, so 1 of the
                // 11 full outputs is cropped.
                outSize = size * params_.strides[d];
            }
            const std::int64_t total = full - outSize;
            // Cropping can only shrink the output. A stride larger than the span makes `same` fail
            // here: 5 inputs, stride 4 and span 3 reach 19, but 20 are asked for.
            if (total < 0 || outSize < 1) ctx.fail("the requested output size does not fit the input");
            // Custom padding keeps its own beginning only while it also set the size. With
            // output_shape the crop is split evenly, an odd element going to the end, or to the
            // beginning for `same_lower`.
            if (params_.padType == "custom" && outputShape_.empty()) {
                s->padBegin[d] = params_.customPad[2 * d];
            } else {
                s->padBegin[d] = params_.padType == "same_lower" ? total - total / 2 : total / 2;
            }
            // Taking the rest makes both sides add up to the crop, so oneDNN's size check agrees
            // with the planned output; for plain custom padding this is the given end value.
            s->padEnd[d] = total - s->padBegin[d];
            s->in[d] = size;
            s->out[d] = outSize;
            out.push(outSize);
        }
        ctx.output(0, isFloat(x.dtype) ? x.dtype : DType::fp32, out);
        ctx.setState(std::move(s));
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        const dnnl::engine& engine = dnnl_rt::cpuEngine();
        const bool twoD = params_.spatial == 2;
        const std::int64_t ih = twoD ? s.in[0] : 1, iw = twoD ? s.in[1] : s.in[0];
        const std::int64_t oh = twoD ? s.out[0] : 1, ow = twoD ? s.out[1] : s.out[0];
        const std::int64_t kh = twoD ? params_.kernel[0] : 1, kw = twoD ? params_.kernel[1] : params_.kernel[0];
        const std::int64_t g = params_.groups;
        const memory::desc src({s.n, inChannels_, ih, iw}, memory::data_type::f32, memory::format_tag::nchw);
        const memory::desc dst({s.n, outChannels_, oh, ow}, memory::data_type::f32, memory::format_tag::nchw);
        // A fixed layout, not a free choice as in ConvKernel: it matches the order the constructor
        // wrote, so weights_ is used as it is without a reorder.
        const memory::desc wei = g == 1
            ? memory::desc({outChannels_, inChannels_, kh, kw}, memory::data_type::f32, memory::format_tag::oihw)
            : memory::desc({g, outPerGroup_, inChannels_ / g, kh, kw}, memory::data_type::f32, memory::format_tag::goihw);
        const memory::desc bias({outChannels_}, memory::data_type::f32, memory::format_tag::a);
        // For 1-D the added height gets a stride of 1, and below it a dilation and padding of 0,
        // so it has no effect.
        const memory::dims strides = twoD ? memory::dims{params_.strides[0], params_.strides[1]} : memory::dims{1, params_.strides[0]};
        const memory::dims dilates = twoD ? memory::dims{params_.dilations[0] - 1, params_.dilations[1] - 1} : memory::dims{0, params_.dilations[0] - 1};
        const memory::dims padL = twoD ? memory::dims{s.padBegin[0], s.padBegin[1]} : memory::dims{0, s.padBegin[0]};
        const memory::dims padR = twoD ? memory::dims{s.padEnd[0], s.padEnd[1]} : memory::dims{0, s.padEnd[0]};
        dnnl::deconvolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                               src, wei, bias, dst, strides, dilates, padL, padR);
        dnnl_rt::requireCodeSpace();
        dnnl::deconvolution_forward::primitive_desc pd(desc, dnnl_rt::primitiveAttr(dnnl_rt::Activation::none), engine);
        std::vector<float> zeros;
        const float* b = bias_.data();
        // The descriptor includes a bias, so zeros stand in when there is none; they must outlive
        // the execution below.
        if (bias_.empty()) {
            zeros.assign(static_cast<std::size_t>(outChannels_), 0.0f);
            b = zeros.data();
        }
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(src, engine, x.data)},
                                             {DNNL_ARG_WEIGHTS, memory(wei, engine, const_cast<float*>(weights_.data()))},
                                             {DNNL_ARG_BIAS, memory(bias, engine, const_cast<float*>(b))},
                                             {DNNL_ARG_DST, memory(dst, engine, y.data)}};
        if (memory scratchpad = dnnl_rt::threadScratchpad(pd.scratchpad_desc())) args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
        dnnl::stream& stream = dnnl_rt::threadStream();
        dnnl::deconvolution_forward(pd).execute(stream, args);
        // The primitive works on `zeros` and on the caller's tensors, so it has to finish before
        // they go out of reach.
        stream.wait();
    }

private:
    ConvParams params_;
    std::int64_t inChannels_ = 0, outPerGroup_ = 0, outChannels_ = 0;
    std::vector<float> weights_, bias_;
    // Empty when the op gives no output_shape; plan then derives the size from the padding type.
    std::vector<std::int64_t> outputShape_;
};

}  // namespace

// Both kernels are built from the LoadContext of their op, because each object carries its own
// weights and parameters.
void registerConvolutionOps(KernelRegistry& r) {
    r.add("conv", [](LoadContext& ctx) -> std::unique_ptr<OpKernel> { return std::make_unique<ConvKernel>(ctx); });
    r.add("conv_transpose", [](LoadContext& ctx) -> std::unique_ptr<OpKernel> { return std::make_unique<ConvTransposeKernel>(ctx); });
}

}  // namespace tessarine::ml::mil
