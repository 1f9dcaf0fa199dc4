/*
 * Turns a mel spectrogram into encoder frames in one pass. predict copies the valid part into rows
 * of one frame each, passes it through subsampling, lets every block update the same hidden matrix
 * in place, projects it if the output width differs from the model width, and writes the result
 * back channel first. The intermediate data sits in a workspace leased for the call. makeEncoder
 * must accept the hyper-parameters before the kernel is built, since the blocks count on them for
 * their widths and padding.
 */
#include "runtime/kinds/Encoder.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/kinds/ConformerBlock.h"
#include "runtime/kinds/EncoderWorkspace.h"
#include "runtime/kinds/KindSupport.h"
#include "runtime/kinds/Subsampling.h"

namespace tessarine::ml::kinds {

namespace {

struct EncoderParameters {
    std::int64_t nMels = 0, channels = 0, outputDim = 0, layers = 0;
    ConformerShape block;
};

class EncoderKernel final : public ModelKernel {
public:
    EncoderKernel(const ModelSpec& spec, const EncoderParameters& p, int threads, const dnnl_rt::LinearOptions& options)
        : p_(p),
          threads_(threads),
          subsampling_(spec.weights, p.nMels, p.channels, p.block.dModel, options),
          workspaces_([] { return std::make_unique<EncoderWorkspace>(); }) {
        weights_ = spec.weights;
        blocks_.reserve(static_cast<std::size_t>(p.layers));
        // The index in the prefix ties block i to the weights under layers.i, and predict runs
        // blocks_ in this order. With zero layers the subsampled frames go straight to the output
        // step.
        for (std::int64_t i = 0; i < p.layers; ++i) {
            blocks_.push_back(
                std::make_unique<ConformerBlock>(spec.weights, "layers." + std::to_string(i), p.block, options));
        }
        // With equal widths no output weights are read, and predict hands out the hidden rows
        // directly.
        if (p.outputDim != p.block.dModel) {
            output_ = dnnl_rt::Linear::load(spec.weights, "output", p.outputDim, p.block.dModel, true, {}, options);
        }
        // Every layer holds its own copy of what it needs (matrices packed for their
        // kernels, small tensors copied), so the mapped pages can all go.
        spec.weights.releaseAllPages();
    }

    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override {
        dnnl_rt::ThreadCountScope scope(threads_);
        const int threads = scope.threads();
        const MultiArrayPtr mel = inputs.multiArray("mel");
        const std::int64_t frames = mel->shape()[2];
        // mel_length comes from the caller and may disagree with the array: with 1000 frames, 1200
        // becomes 1000 and -5 becomes 0, so the copy below stays inside mel.
        const std::int64_t valid = std::clamp<std::int64_t>(integerAt(*inputs.multiArray("mel_length"), 0), 0, frames);
        const std::int64_t outFrames = subsampling_.outputFrames(frames);
        const std::int64_t outValid = subsampling_.outputFrames(valid);
        const std::int64_t d = p_.block.dModel;

        auto work = workspaces_.acquire();
        const float* x = nullptr;
        if (outValid > 0) {
            // Only the valid frames are computed: the cost follows the audio, and
            // padding cannot reach a valid frame.
            float* input = reserveFloats(work->input, valid * p_.nMels);
            const float* src = mel->data<float>();
            // Strides count elements, so arrays with gaps work too. For a packed [1, 80, 1000]
            // array sm is 1000 and st is 1: bin 3 of frame 2 is read at 3002 and stored at 2 * 80
            // + 3 = 163.
            const std::int64_t sm = mel->strides()[1], st = mel->strides()[2];
            for (std::int64_t t = 0; t < valid; ++t) {
                for (std::int64_t m = 0; m < p_.nMels; ++m) input[t * p_.nMels + m] = src[m * sm + t * st];
            }
            // hidden stays valid across the blocks only as long as none of them grows
            // work->frames, as a resize could move the storage.
            float* hidden = reserveFloats(work->frames, outValid * d);
            subsampling_.forward(input, valid, hidden, *work, threads);
            for (const auto& block : blocks_) block->forward(hidden, outValid, *work, threads);
            x = hidden;
            if (output_) {
                float* projected = reserveFloats(work->output, outValid * p_.outputDim);
                output_->forward(hidden, outValid, projected, dnnl_rt::Activation::none, threads);
                x = projected;
            }
        }

        const std::int64_t shape[] = {1, p_.outputDim, outFrames};
        MultiArrayPtr encoder = outputArray(options, "encoder", shape, DataType::float32);
        float* dst = encoder->data<float>();
        const std::int64_t sc = encoder->strides()[1], st = encoder->strides()[2];
        for (std::int64_t t = 0; t < outFrames; ++t) {
            for (std::int64_t c = 0; c < p_.outputDim; ++c) {
                // x is null when outValid is 0, but it is read only for t below outValid. The
                // padding is written explicitly because a caller's backing array may hold old
                // data.
                dst[c * sc + t * st] = t < outValid ? x[t * p_.outputDim + c] : 0.0f;
            }
        }
        const std::int64_t one[] = {1};
        MultiArrayPtr length = outputArray(options, "encoder_length", one, DataType::int32);
        length->data<std::int32_t>()[0] = static_cast<std::int32_t>(outValid);
        outputs.set("encoder", encoder);
        outputs.set("encoder_length", length);
    }

private:
    EncoderParameters p_;
    int threads_;
    Subsampling subsampling_;
    std::vector<std::unique_ptr<ConformerBlock>> blocks_;
    std::optional<dnnl_rt::Linear> output_;
    mutable ScratchPool<EncoderWorkspace> workspaces_;
    // The layers point into the mapped weight file; this copy keeps it mapped.
    ModelWeights weights_;
};

}  // namespace

std::unique_ptr<ModelKernel> makeEncoder(const ModelSpec& spec, const ModelConfiguration& configuration) {
    const HyperParameters h(spec);
    EncoderParameters p;
    p.nMels = h.integer("n_mels", 8, 4096);
    p.channels = h.integer("subsampling_channels");
    p.block.dModel = h.integer("d_model", 2);
    p.layers = h.integer("num_layers", 0, 1000);
    p.block.heads = h.integer("num_heads");
    p.block.ffnDim = h.integer("ffn_dim");
    p.block.convKernel = h.integer("conv_kernel");
    p.outputDim = h.integer("output_dim");
    p.block.layerNormEps = static_cast<float>(h.number("layer_norm_eps"));
    p.block.batchNormEps = static_cast<float>(h.number("batch_norm_eps"));
    // Multi-head attention splits the width evenly, e.g. 512 over 8 heads gives 64 each; a
    // remainder would leave channels without a head.
    if (p.block.dModel % 2 != 0 || p.block.dModel % p.block.heads != 0) {
        h.fail("hyper-parameter 'd_model' must be even and a multiple of 'num_heads'");
    }
    // The depthwise convolution pads (k - 1) / 2 frames, which keeps the frame count only for odd
    // k: 31 pads 15.
    if (p.block.convKernel % 2 != 1) h.fail("hyper-parameter 'conv_kernel' must be odd");
    requireFeature(spec, true, "mel", DataType::float32, {1, p.nMels, -1});
    requireFeature(spec, true, "mel_length", DataType::int32, {1});
    requireFeature(spec, false, "encoder", DataType::float32, {1, p.outputDim, -1});
    requireFeature(spec, false, "encoder_length", DataType::int32, {1});
    dnnl_rt::LinearOptions options;
    options.floatCompute = configuration.floatCompute;
    return std::make_unique<EncoderKernel>(spec, p, dnnl_rt::resolveThreadCount(configuration.threadCount), options);
}

}  // namespace tessarine::ml::kinds
