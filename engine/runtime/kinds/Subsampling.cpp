/*
 * Turns mel frames into model vectors at an eighth of the frame rate, rounded up at each halving.
 * The constructor loads three stride-2 convolutions, two pointwise maps and the output map, whose
 * columns it reorders to match the frame layout used here. `forward` then runs them in a fixed
 * chain, passing data back and forth between two buffers of the caller's workspace, so concurrent
 * calls each need a workspace of their own.
 */
#include "runtime/kinds/Subsampling.h"

namespace tessarine::ml::kinds {

using dnnl_rt::Activation;
using dnnl_rt::ConvGeometry;

namespace {

ConvGeometry stride2(std::int64_t in, std::int64_t out, std::int64_t groups) {
    ConvGeometry g;
    g.inChannels = in;
    g.outChannels = out;
    g.groups = groups;
    g.kh = g.kw = 3;
    g.sh = g.sw = 2;
    g.ph = g.pw = 1;
    return g;
}

}  // namespace

// The mel axis shrinks with the same three halvings as time, so 80 mels become 40, 20 and then 10,
// and the output map takes 10·C columns.
Subsampling::Subsampling(const ModelWeights& weights, std::int64_t nMels, std::int64_t channels, std::int64_t dModel,
                         const dnnl_rt::LinearOptions& options)
    : nMels_(nMels), channels_(channels), dModel_(dModel), reducedMels_(halvedLength(halvedLength(halvedLength(nMels)))) {
    const std::int64_t c = channels;
    conv1_ = dnnl_rt::Convolution::load(weights, "subsampling.conv1", stride2(1, c, 1), Activation::relu, {c, 1, 3, 3});
    dw2_ = dnnl_rt::Convolution::load(weights, "subsampling.dw2", stride2(c, c, c), Activation::none, {c, 1, 3, 3});
    dw3_ = dnnl_rt::Convolution::load(weights, "subsampling.dw3", stride2(c, c, c), Activation::none, {c, 1, 3, 3});
    pw2_ = dnnl_rt::Linear::load(weights, "subsampling.pw2", c, c, true, {c, c, 1, 1}, options);
    pw3_ = dnnl_rt::Linear::load(weights, "subsampling.pw3", c, c, true, {c, c, 1, 1}, options);

    // The stored map reads features channel-major (c·F' + f); our frames hold them
    // frequency-major (f·C + c), so the columns are permuted once here.
    const std::int64_t f3 = reducedMels_;
    const dnnl_rt::WeightMatrix stored = dnnl_rt::WeightMatrix::read(weights, "subsampling.out.weight", dModel, c * f3);
    const std::span<const float> bias = dnnl_rt::floatTensor(weights, "subsampling.out.bias", {dModel});
    std::vector<std::int64_t> order(static_cast<std::size_t>(c * f3));
    for (std::int64_t ch = 0; ch < c; ++ch) {
        // The slot is the position in our frames, the value the stored column that belongs there.
        // With C = 2 and F' = 3, channel 1 at frequency 1 sits in slot 1·2 + 1 = 3 and comes from
        // stored column 1·3 + 1 = 4.
        for (std::int64_t f = 0; f < f3; ++f) order[f * c + ch] = ch * f3 + f;
    }
    out_ = dnnl_rt::Linear::create(stored.permuteColumns(order), std::vector<float>(bias.begin(), bias.end()), options);
    stored.releaseSources();
}

void Subsampling::forward(const float* mel, std::int64_t frames, float* out, EncoderWorkspace& work,
                          int threads) const {
    const std::int64_t c = channels_;
    const std::int64_t t1 = halvedLength(frames), f1 = halvedLength(nMels_);
    const std::int64_t t2 = halvedLength(t1), f2 = halvedLength(f1);
    const std::int64_t t3 = halvedLength(t2), f3 = halvedLength(f2);
    // A positive length never halves to 0, so this is reached only without input frames; `out` and
    // the workspace stay untouched.
    if (t3 == 0) return;
    // `a` and `b` take turns as source and destination. Each is sized for the first, largest
    // result it holds; later stages have fewer positions and the same C, so they fit.
    float* a = reserveFloats(work.stage1, t1 * f1 * c);
    float* b = reserveFloats(work.stage2, t2 * f2 * c);
    conv1_.forward(mel, frames, nMels_, a);
    dw2_.forward(a, t1, f1, b);
    pw2_.forward(b, t2 * f2, a, Activation::relu, threads);
    dw3_.forward(a, t2, f2, b);
    pw3_.forward(b, t3 * f3, a, Activation::relu, threads);
    out_.forward(a, t3, out, Activation::none, threads);
}

}  // namespace tessarine::ml::kinds
