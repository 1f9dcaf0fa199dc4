/*
 * Produces compiled model directories for a preprocessor, an encoder, a decoder and a joint, with
 * made-up weights but matching shapes. Each function that has weights fills a TensorWriter in a
 * set order, then hands its tensors, the feature descriptions and the hyperparameters to
 * writeCompiledModel in one call. Shapes and hyperparameters come from the same size struct and
 * must be changed together. A writer draws all its values from one generator, so adding, dropping
 * or reordering a random tensor changes the values of those after it.
 */
#include "testing/RandomModels.h"

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/CompiledModelFormat.h"
#include "runtime/Quantization.h"

namespace tessarine::ml::testing {

namespace {

using Shape = std::vector<std::int64_t>;

// Collects named tensors in call order. Only matrix() follows the storage type; random() and
// constant() write float32 whatever the writer was built with.
class TensorWriter {
public:
    explicit TensorWriter(TensorType storage = TensorType::float32) : storage_(storage) {}

    /// Uniform values in ±1/sqrt(fanIn), like a freshly initialised layer.
    void random(const std::string& name, Shape shape, std::int64_t fanIn) {
        tensors.push_back(TensorData::from(name, TensorType::float32, shape, values(shape, fanIn)));
    }
    /// A weight matrix [out, in] (stored with `shape`) in `storage` (by default
    /// the writer's storage type), from uniform values in ±1/sqrt(fanIn) (by default in).
    void matrix(const std::string& name, Shape shape, std::int64_t out, std::int64_t in, std::int64_t fanIn = 0,
                std::optional<TensorType> storage = std::nullopt) {
        // The floats are drawn before the storage type is looked at, so the generator advances
        // equally for each type and later tensors keep their values.
        const std::vector<float> v = values(shape, fanIn > 0 ? fanIn : in);
        const TensorType type = storage.value_or(storage_);
        if (type == TensorType::int8) {
            // One scale per output row, stored next to the weights under the same name plus
            // ".scale".
            const Int8Rows q = quantizeRowsInt8(v, out, in);
            tensors.push_back(TensorData::from(name, TensorType::int8, std::move(shape), q.values));
            tensors.push_back(TensorData::from(name + ".scale", TensorType::float32, {out}, q.scales));
        } else if (type == TensorType::int4) {
            // Here the scales belong to groups within a row: with in = 640 and a group size of 32,
            // each row would have 20 of them. The quotient in the scale shape is exact only if the
            // group size divides `in`.
            const Int4Groups q = quantizeGroupsInt4(v, out, in, defaultInt4GroupSize(in));
            tensors.push_back(TensorData::from(name, TensorType::int4, std::move(shape), q.packed));
            tensors.push_back(
                TensorData::from(name + ".scale", TensorType::float32, {out, in / q.groupSize}, q.scales));
        } else {
            // Any storage type other than int8 and int4 ends up here too.
            tensors.push_back(TensorData::from(name, TensorType::float32, std::move(shape), v));
        }
    }
    void constant(const std::string& name, Shape shape, float value) {
        // Starting at 1 makes an empty shape hold a single value, while a zero dimension gives an
        // empty tensor.
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        tensors.push_back(TensorData::from(name, TensorType::float32, std::move(shape),
                                           std::vector<float>(static_cast<std::size_t>(count), value)));
    }
    void linear(const std::string& prefix, std::int64_t out, std::int64_t in, bool bias = true) {
        matrix(prefix + ".weight", {out, in}, out, in);
        if (bias) random(prefix + ".bias", {out}, in);
    }
    void norm(const std::string& prefix, std::int64_t width) {
        // A gain of 1 and an offset of 0 make the learned part of the norm an identity.
        constant(prefix + ".weight", {width}, 1.0f);
        constant(prefix + ".bias", {width}, 0.0f);
    }
    std::vector<TensorData> tensors;

private:
    std::vector<float> values(const Shape& shape, std::int64_t fanIn) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        // A fan-in of 9 gives ±1/3 and one of 1024 gives ±1/32. The lower limit of 1 keeps a zero
        // fan-in from dividing by zero.
        const float bound = 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(fanIn, 1)));
        std::uniform_real_distribution<float> dist(-bound, bound);
        std::vector<float> v(static_cast<std::size_t>(count));
        for (auto& x : v) x = dist(rng_);
        return v;
    }

    TensorType storage_;
    // Each writer starts from the same seed, so writing a model of the same sizes again repeats
    // its weights.
    std::mt19937 rng_{1234};
};

FeatureDescription array(std::string name, DataType type, Shape shape) {
    return {std::move(name), FeatureType::multiArray, type, std::move(shape), false};
}

// Half of n rounded up, which is the output length of a stride-2 convolution with kernel 3 and
// padding 1: 128 gives 64, and 5 gives 3.
std::int64_t halved(std::int64_t n) { return (n - 1) / 2 + 1; }

}  // namespace

// Writes no tensors, since the settings describe the whole transform. At 16000 Hz the window of
// 400 samples lasts 25 ms and the hop of 160 lasts 10 ms; f_max is half the sample rate.
void writeRandomPreprocessor(const std::filesystem::path& directory, std::int64_t nMels) {
    ModelDescription d;
    d.kind = "preprocessor";
    d.inputs = {array("audio_signal", DataType::float32, {1, -1}), array("audio_length", DataType::int32, {1})};
    d.outputs = {array("mel", DataType::float32, {1, nMels, -1}), array("mel_length", DataType::int32, {1})};
    writeCompiledModel(directory, d,
                       {{"sample_rate", 16000}, {"n_fft", 512}, {"win_length", 400}, {"hop_length", 160},
                        {"n_mels", nMels}, {"f_min", 0.0}, {"f_max", 8000.0}, {"preemph", 0.97},
                        {"log_guard", std::ldexp(1.0, -24)}, {"norm_eps", 1e-5}},
                       {});
}

void writeRandomEncoder(const std::filesystem::path& directory, const EncoderSize& s) {
    TensorWriter w(s.storage);
    // f3 is the number of mel bins left after three halvings: 128 becomes 64, 32 and then 16.
    const std::int64_t c = s.channels, d = s.dModel, f3 = halved(halved(halved(s.nMels)));
    w.random("subsampling.conv1.weight", {c, 1, 3, 3}, 9);
    w.random("subsampling.conv1.bias", {c}, 9);
    for (const char* stage : {"2", "3"}) {
        w.random(std::string("subsampling.dw") + stage + ".weight", {c, 1, 3, 3}, 9);
        w.random(std::string("subsampling.dw") + stage + ".bias", {c}, 9);
        // The 1x1 kernels are plain c by c matrices, so they go through matrix() and can be
        // quantised; the 3x3 kernels around them stay float32.
        w.matrix(std::string("subsampling.pw") + stage + ".weight", {c, c, 1, 1}, c, c);
        w.random(std::string("subsampling.pw") + stage + ".bias", {c}, c);
    }
    // Channels and remaining mel bins are flattened into one input, 256 * 16 = 4096 at the default
    // sizes.
    w.linear("subsampling.out", d, c * f3);
    for (std::int64_t i = 0; i < s.layers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        for (const char* ff : {"ff1", "ff2"}) {
            w.norm(p + ff + "_norm", d);
            w.linear(p + ff + ".linear1", s.ffn, d);
            w.linear(p + ff + ".linear2", d, s.ffn);
        }
        w.norm(p + "attn_norm", d);
        for (const char* l : {"linear_q", "linear_k", "linear_v", "linear_out"}) w.linear(p + "attn." + l, d, d);
        w.linear(p + "attn.linear_pos", d, d, false);
        // One row per head, 1024 / 8 = 128 values wide by default. The number of heads must not be
        // zero and should divide dModel, as the division drops a remainder.
        w.random(p + "attn.pos_bias_u", {s.heads, d / s.heads}, d);
        w.random(p + "attn.pos_bias_v", {s.heads, d / s.heads}, d);
        w.norm(p + "conv_norm", d);
        // Yields 2 * d channels although the depthwise kernel below has d, so the step between
        // them has to halve the width.
        w.matrix(p + "conv.pointwise1.weight", {2 * d, d, 1}, 2 * d, d);
        w.random(p + "conv.pointwise1.bias", {2 * d}, d);
        w.random(p + "conv.depthwise.weight", {d, 1, s.kernel}, s.kernel);
        w.random(p + "conv.depthwise.bias", {d}, s.kernel);
        w.norm(p + "conv.batch_norm", d);
        // Zero mean and unit variance leave the input of the batch norm unchanged apart from its
        // epsilon.
        w.constant(p + "conv.batch_norm.running_mean", {d}, 0.0f);
        w.constant(p + "conv.batch_norm.running_var", {d}, 1.0f);
        w.matrix(p + "conv.pointwise2.weight", {d, d, 1}, d, d);
        w.random(p + "conv.pointwise2.bias", {d}, d);
        w.norm(p + "out_norm", d);
    }
    // The projection exists only when the widths differ; with the defaults, both 1024, no "output"
    // tensors are written.
    if (s.outputDim != d) w.linear("output", s.outputDim, d);
    ModelDescription desc;
    desc.kind = "encoder";
    desc.inputs = {array("mel", DataType::float32, {1, s.nMels, -1}), array("mel_length", DataType::int32, {1})};
    desc.outputs = {array("encoder", DataType::float32, {1, s.outputDim, -1}),
                    array("encoder_length", DataType::int32, {1})};
    writeCompiledModel(directory, desc,
                       {{"n_mels", s.nMels}, {"subsampling_channels", c}, {"d_model", d}, {"num_layers", s.layers},
                        {"num_heads", s.heads}, {"ffn_dim", s.ffn}, {"conv_kernel", s.kernel},
                        {"output_dim", s.outputDim}, {"layer_norm_eps", 1e-5}, {"batch_norm_eps", 1e-5}},
                       w.tensors);
}

// The embedding has vocab + 1 rows, so the default blankId of 8192 is its last row. Its fan-in of
// 1 spreads the values over ±1.
void writeRandomDecoder(const std::filesystem::path& directory, const DecoderSize& s) {
    TensorWriter w(s.storage);
    // Embeddings are stored in 8 bits (one scale per token) in both quantised forms.
    w.matrix("embedding.weight", {s.vocab + 1, s.hidden}, s.vocab + 1, s.hidden, 1,
             s.storage == TensorType::float32 ? TensorType::float32 : TensorType::int8);
    for (std::int64_t l = 0; l < s.layers; ++l) {
        const std::string k = std::to_string(l);
        // The four LSTM gates are stacked in one matrix, so 640 hidden units give 2560 rows. Every
        // layer takes `hidden` inputs, because the embedding has that width as well.
        w.matrix("lstm.weight_ih_l" + k, {4 * s.hidden, s.hidden}, 4 * s.hidden, s.hidden);
        w.matrix("lstm.weight_hh_l" + k, {4 * s.hidden, s.hidden}, 4 * s.hidden, s.hidden);
        w.random("lstm.bias_ih_l" + k, {4 * s.hidden}, s.hidden);
        w.random("lstm.bias_hh_l" + k, {4 * s.hidden}, s.hidden);
    }
    ModelDescription d;
    d.kind = "decoder";
    // Inputs and outputs share this shape, so a step's h_out and c_out can be fed back as h_in and
    // c_in.
    const Shape state{s.layers, 1, s.hidden};
    d.inputs = {array("targets", DataType::int32, {1, 1}), array("target_length", DataType::int32, {1}),
                array("h_in", DataType::float32, state), array("c_in", DataType::float32, state)};
    d.outputs = {array("decoder", DataType::float32, {1, s.hidden, 1}), array("h_out", DataType::float32, state),
                 array("c_out", DataType::float32, state)};
    writeCompiledModel(directory, d,
                       {{"vocab_size", s.vocab}, {"blank_id", s.blankId}, {"hidden_size", s.hidden},
                        {"num_layers", s.layers}},
                       w.tensors);
}

void writeRandomJoint(const std::filesystem::path& directory, const JointSize& s) {
    TensorWriter w(s.storage);
    w.linear("enc", s.jointDim, s.encoderDim);
    w.linear("pred", s.jointDim, s.decoderDim);
    // The outputs are the vocabulary, one blank and five durations, 8192 + 1 + 5 = 8198 by
    // default. The 5 must agree with "durations" and "num_durations" below.
    w.linear("out", s.vocab + 1 + 5, s.jointDim);
    ModelDescription d;
    d.kind = "joint";
    d.inputs = {array("encoder_step", DataType::float32, {1, s.encoderDim, 1}),
                array("decoder_step", DataType::float32, {1, s.decoderDim, 1})};
    d.outputs = {array("token_id", DataType::int32, {1, 1, 1}), array("token_prob", DataType::float32, {1, 1, 1}),
                 array("duration", DataType::int32, {1, 1, 1})};
    // With topK at 0 the model declares just the three outputs above, though "top_k" is still
    // written as 0.
    if (s.topK > 0) {
        d.outputs.push_back(array("top_k_ids", DataType::int32, {s.topK}));
        d.outputs.push_back(array("top_k_logits", DataType::float32, {s.topK}));
    }
    writeCompiledModel(directory, d,
                       {{"encoder_dim", s.encoderDim}, {"decoder_dim", s.decoderDim}, {"joint_dim", s.jointDim},
                        {"vocab_size", s.vocab}, {"blank_id", s.blankId}, {"durations", {0, 1, 2, 3, 4}},
                        {"num_durations", 5}, {"activation", "relu"}, {"top_k", s.topK}},
                       w.tensors);
}

}  // namespace tessarine::ml::testing
