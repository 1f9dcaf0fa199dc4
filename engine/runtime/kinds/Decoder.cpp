/*
 * Advances a multi-layer LSTM by one token per prediction. The token picks an embedding row, which
 * passes through the layers in x; each layer combines it with its own slice of the incoming state,
 * and the last layer's h becomes the decoder output. The kernel remembers no state between calls:
 * the caller passes h_out and c_out back in as h_in and c_in. makeDecoder checks the
 * hyper-parameters and feature shapes first, and predict relies on them when it indexes the
 * arrays.
 */
#include "runtime/kinds/Decoder.h"

#include <cmath>
#include <vector>

#include "runtime/ModelError.h"
#include "runtime/VectorMath.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/kinds/KindSupport.h"

namespace tessarine::ml::kinds {

namespace {

// Leased from a pool for one prediction, with sizes fixed when it is created, so predict never
// resizes a buffer.
struct DecoderScratch {
    std::vector<float> x, h, c;            // the layer's input and incoming state, H each
    std::vector<float> gates, recurrent;   // 4H each
};

/// The token embedding: float32 rows, or 8-bit rows with one scale per row.
class Embedding {
public:
    Embedding(const ModelWeights& weights, std::int64_t rows, std::int64_t width) : width_(width) {
        const std::int64_t shape[] = {rows, width};
        const Tensor& t = weights.tensor("embedding.weight");
        // The stored type picks the form: int8 also needs a scale per row, anything else goes
        // through floatTensor. Only one of int8_ and floats_ is set, and row() tells them apart by
        // whether floats_ is empty.
        if (t.type == TensorType::int8) {
            weights.tensor("embedding.weight", TensorType::int8, shape);
            const std::int64_t scaleShape[] = {rows};
            scales_ = dnnl_rt::floatTensor(weights, "embedding.weight.scale", scaleShape);
            int8_ = t.as<std::int8_t>();
        } else {
            floats_ = dnnl_rt::floatTensor(weights, "embedding.weight", shape);
        }
    }
    // The index is not checked here; predict has to pass a value from 0 to rows - 1. In the 8-bit
    // form a stored 50 in a row with scale 0.02 becomes 1.0.
    void row(std::int64_t index, float* out) const noexcept {
        if (!floats_.empty()) {
            std::copy(floats_.begin() + index * width_, floats_.begin() + (index + 1) * width_, out);
            return;
        }
        const float scale = scales_[index];
        for (std::int64_t j = 0; j < width_; ++j) out[j] = static_cast<float>(int8_[index * width_ + j]) * scale;
    }

private:
    std::int64_t width_;
    std::span<const float> floats_, scales_;
    std::span<const std::int8_t> int8_;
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
          embedding_(spec.weights, vocab + 1, hidden),
          scratch_([hidden] {
              auto s = std::make_unique<DecoderScratch>();
              for (auto* v : {&s->x, &s->h, &s->c}) v->resize(static_cast<std::size_t>(hidden));
              s->gates.resize(static_cast<std::size_t>(4 * hidden));
              s->recurrent.resize(static_cast<std::size_t>(4 * hidden));
              return s;
          }) {
        weights_ = spec.weights;
        dnnl_rt::LinearOptions steps;
        steps.steps = true;
        // The input and recurrent products stay separate: 8-bit weights carry
        // their own row scales, which a concatenation could not keep.
        for (std::int64_t l = 0; l < layers; ++l) {
            const std::string k = std::to_string(l);
            // Every layer takes hidden inputs, the first one too, because the embedding is as wide
            // as the state; one shape therefore serves both matrices of each layer. The 4 * hidden
            // rows feed the four gate inputs of the cell.
            const std::int64_t shape[] = {4 * hidden, hidden};
            const auto bi = dnnl_rt::floatTensor(spec.weights, "lstm.bias_ih_l" + k, {4 * hidden});
            const auto bh = dnnl_rt::floatTensor(spec.weights, "lstm.bias_hh_l" + k, {4 * hidden});
            std::vector<float> b(static_cast<std::size_t>(4 * hidden));
            // predict adds both products into one sum, so the two biases can be merged once here.
            // The input map carries the total and the recurrent map gets none; giving it bh as
            // well would count that bias twice.
            for (std::int64_t r = 0; r < 4 * hidden; ++r) b[r] = bi[r] + bh[r];
            input_.push_back(dnnl_rt::Linear::create(
                dnnl_rt::WeightMatrix::read(spec.weights, "lstm.weight_ih_l" + k, 4 * hidden, hidden, shape),
                std::move(b), steps));
            recurrent_.push_back(dnnl_rt::Linear::create(
                dnnl_rt::WeightMatrix::read(spec.weights, "lstm.weight_hh_l" + k, 4 * hidden, hidden, shape), {},
                steps));
        }
    }

    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override {
        dnnl_rt::ThreadCountScope scope(threads_);
        const std::int64_t token = integerAt(*inputs.multiArray("targets"), 0);
        std::int64_t row = token;
        // The blank is tested before the range check since its id may lie far above the
        // vocabulary: with vocab 1024 and blank 8192, token 8192 reads row 1024, the extra last
        // row, while 8191 is rejected.
        if (token == blankId_) {
            row = vocab_;
        } else if (token < 0 || token >= vocab_) {
            // Thrown before any output array is requested, so a bad token leaves state arrays that
            // are updated in place untouched.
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
        float* x = scratch->x.data();
        float* h = scratch->h.data();
        float* c = scratch->c.data();
        float* gates = scratch->gates.data();
        float* recurrent = scratch->recurrent.data();
        embedding_.row(row, x);
        const float* hInData = hIn->data<float>();
        const float* cInData = cIn->data<float>();
        float* hOutData = hOut->data<float>();
        float* cOutData = cOut->data<float>();
        const int threads = scope.threads();
        for (std::int64_t l = 0; l < layers_; ++l) {
            // Read the whole incoming state of this layer before anything is
            // written: h_out/c_out may be the same arrays as h_in/c_in.
            for (std::int64_t j = 0; j < h_; ++j) {
                h[j] = hInData[offset3(*hIn, l, 0, j)];
                c[j] = cInData[offset3(*cIn, l, 0, j)];
            }
            const auto layer = static_cast<std::size_t>(l);
            input_[layer].forward(x, 1, gates, dnnl_rt::Activation::none, threads);
            recurrent_[layer].forward(h, 1, recurrent, dnnl_rt::Activation::none, threads);
#pragma omp simd
            for (std::int64_t i = 0; i < 4 * h_; ++i) gates[i] += recurrent[i];
            // The products above must have consumed x and h by now, because the cell writes the
            // new h over x and the new c over the old one.
            vmath::lstmCell(gates, c, c, x, h_);  // x becomes this layer's h, the next layer's input
            // Only the slots of layer l are written, so with shared arrays the next layer still
            // finds its old state.
            for (std::int64_t j = 0; j < h_; ++j) {
                cOutData[offset3(*cOut, l, 0, j)] = c[j];
                hOutData[offset3(*hOut, l, 0, j)] = x[j];
            }
        }
        float* outData = out->data<float>();
        for (std::int64_t j = 0; j < h_; ++j) outData[offset3(*out, 0, j, 0)] = x[j];
        outputs.set("decoder", out);
        outputs.set("h_out", hOut);
        outputs.set("c_out", cOut);
    }

private:
    std::int64_t vocab_, blankId_, h_, layers_;
    int threads_;
    Embedding embedding_;
    std::vector<dnnl_rt::Linear> input_, recurrent_;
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
    // predict compares with the blank id first, so a blank below vocab_size would hide a real
    // token's row. With vocab 1024 a blank of 1024 passes and 1023 fails.
    if (blank < vocab) h.fail("hyper-parameter 'blank_id' must not name a vocabulary token (it is below 'vocab_size')");
    // predict indexes the state by layers and hidden without a shape check of its own, so the
    // declared shapes have to agree with the hyper-parameters before a kernel exists.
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
