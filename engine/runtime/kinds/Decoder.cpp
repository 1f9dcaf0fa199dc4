#include "runtime/kinds/Decoder.h"

#include <cmath>
#include <vector>

#include "runtime/ModelError.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/kinds/KindSupport.h"

namespace tessarine::ml::kinds {

namespace {

inline float sigmoid(float x) noexcept { return 1.0f / (1.0f + std::exp(-x)); }

struct DecoderScratch {
    std::vector<float> input;   // [x; h_in[l]], 2H
    std::vector<float> gates;   // 4H
};

class DecoderKernel final : public ModelKernel {
public:
    DecoderKernel(const ModelSpec& spec, std::int64_t vocab, std::int64_t blankId, std::int64_t hidden,
                  std::int64_t layers, int threads)
        : vocab_(vocab),
          blankId_(blankId),
          h_(hidden),
          layers_(layers),
          threads_(threads),
          scratch_([hidden] {
              auto s = std::make_unique<DecoderScratch>();
              s->input.resize(static_cast<std::size_t>(2 * hidden));
              s->gates.resize(static_cast<std::size_t>(4 * hidden));
              return s;
          }) {
        weights_ = spec.weights;
        embedding_ = dnnl_rt::floatTensor(spec.weights, "embedding.weight", {vocab + 1, hidden});
        // Each layer's two products (input and recurrent) run as one over [x; h].
        for (std::int64_t l = 0; l < layers; ++l) {
            const std::string k = std::to_string(l);
            const auto wi = dnnl_rt::floatTensor(spec.weights, "lstm.weight_ih_l" + k, {4 * hidden, hidden});
            const auto wh = dnnl_rt::floatTensor(spec.weights, "lstm.weight_hh_l" + k, {4 * hidden, hidden});
            const auto bi = dnnl_rt::floatTensor(spec.weights, "lstm.bias_ih_l" + k, {4 * hidden});
            const auto bh = dnnl_rt::floatTensor(spec.weights, "lstm.bias_hh_l" + k, {4 * hidden});
            std::vector<float> w(static_cast<std::size_t>(4 * hidden * 2 * hidden));
            std::vector<float> b(static_cast<std::size_t>(4 * hidden));
            for (std::int64_t r = 0; r < 4 * hidden; ++r) {
                std::copy(wi.begin() + r * hidden, wi.begin() + (r + 1) * hidden, w.begin() + r * 2 * hidden);
                std::copy(wh.begin() + r * hidden, wh.begin() + (r + 1) * hidden, w.begin() + r * 2 * hidden + hidden);
                b[r] = bi[r] + bh[r];
            }
            gates_.push_back(dnnl_rt::Linear::fromValues(std::move(w), std::move(b), 4 * hidden, 2 * hidden));
        }
    }

    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override {
        dnnl_rt::ThreadCountScope scope(threads_);
        const std::int64_t token = integerAt(*inputs.multiArray("targets"), 0);
        std::int64_t row = token;
        if (token == blankId_) {
            row = vocab_;
        } else if (token < 0 || token >= vocab_) {
            throw ModelError::predictionFailed("target token " + std::to_string(token) + " is outside the vocabulary (0..." +
                                               std::to_string(vocab_ - 1) + " and blank " + std::to_string(blankId_) + ")");
        }
        const MultiArrayPtr hIn = inputs.multiArray("h_in");
        const MultiArrayPtr cIn = inputs.multiArray("c_in");
        const std::int64_t stateShape[] = {layers_, 1, h_};
        const std::int64_t outShape[] = {1, h_, 1};
        MultiArrayPtr hOut = outputArray(options, "h_out", stateShape, DataType::float32);
        MultiArrayPtr cOut = outputArray(options, "c_out", stateShape, DataType::float32);
        MultiArrayPtr out = outputArray(options, "decoder", outShape, DataType::float32);

        auto scratch = scratch_.acquire();
        float* input = scratch->input.data();
        float* gates = scratch->gates.data();
        std::copy(embedding_.begin() + row * h_, embedding_.begin() + (row + 1) * h_, input);
        const float* hInData = hIn->data<float>();
        const float* cInData = cIn->data<float>();
        float* hOutData = hOut->data<float>();
        float* cOutData = cOut->data<float>();
        for (std::int64_t l = 0; l < layers_; ++l) {
            // Read the whole incoming state of this layer before anything is
            // written: h_out/c_out may be the same arrays as h_in/c_in.
            for (std::int64_t j = 0; j < h_; ++j) input[h_ + j] = hInData[offset3(*hIn, l, 0, j)];
            gates_[static_cast<std::size_t>(l)].forward(input, 1, gates, dnnl_rt::Activation::none, scope.threads());
            for (std::int64_t j = 0; j < h_; ++j) {
                const float i = sigmoid(gates[j]);
                const float f = sigmoid(gates[h_ + j]);
                const float g = std::tanh(gates[2 * h_ + j]);
                const float o = sigmoid(gates[3 * h_ + j]);
                const float c = f * cInData[offset3(*cIn, l, 0, j)] + i * g;
                const float h = o * std::tanh(c);
                cOutData[offset3(*cOut, l, 0, j)] = c;
                hOutData[offset3(*hOut, l, 0, j)] = h;
                input[j] = h;  // the next layer's input
            }
        }
        float* outData = out->data<float>();
        for (std::int64_t j = 0; j < h_; ++j) outData[offset3(*out, 0, j, 0)] = input[j];
        outputs.set("decoder", out);
        outputs.set("h_out", hOut);
        outputs.set("c_out", cOut);
    }

private:
    std::int64_t vocab_, blankId_, h_, layers_;
    int threads_;
    std::span<const float> embedding_;
    std::vector<dnnl_rt::Linear> gates_;
    mutable ScratchPool<DecoderScratch> scratch_;
    // The layers point into the mapped weight file; this copy keeps it mapped.
    ModelWeights weights_;
};

}  // namespace

std::unique_ptr<ModelKernel> makeDecoder(const ModelSpec& spec, const ModelConfiguration& configuration) {
    const HyperParameters h(spec);
    const std::int64_t vocab = h.integer("vocab_size");
    const std::int64_t blank = h.integer("blank_id", 0);
    const std::int64_t hidden = h.integer("hidden_size");
    const std::int64_t layers = h.integer("num_layers", 1, 64);
    if (blank < vocab) h.fail("hyper-parameter 'blank_id' must not name a vocabulary token (it is below 'vocab_size')");
    requireFeature(spec, true, "targets", DataType::int32, {1, 1});
    requireFeature(spec, true, "target_length", DataType::int32, {1});
    requireFeature(spec, true, "h_in", DataType::float32, {layers, 1, hidden});
    requireFeature(spec, true, "c_in", DataType::float32, {layers, 1, hidden});
    requireFeature(spec, false, "decoder", DataType::float32, {1, hidden, 1});
    requireFeature(spec, false, "h_out", DataType::float32, {layers, 1, hidden});
    requireFeature(spec, false, "c_out", DataType::float32, {layers, 1, hidden});
    return std::make_unique<DecoderKernel>(spec, vocab, blank, hidden, layers,
                                           dnnl_rt::resolveThreadCount(configuration.threadCount));
}

}  // namespace tessarine::ml::kinds
