// The four network kinds against the PyTorch reference (tools/model), on the
// committed fixtures of tools/model/make_golden.py. Expected values come from the
// reference in float64; the runtime computes in float32.
//
// Tolerances, as max |error| / max(1, max |expected|) over an output (measured
// errors in brackets):
//   preprocessor "mel" 5e-5 [3e-6] (log of a float32 DFT, then normalised);
//   mel power against torchaudio 1e-5 of the spectrum's peak [2e-6];
//   encoder 2e-5 [3e-7]; decoder 2e-6 [2e-7]; joint probabilities and logits 2e-6 [2e-7].
// Token ids, duration classes and lengths must match exactly (the fixtures keep
// every decision at least 1e-3 logits away from a tie).

#include <gtest/gtest.h>

#include <cmath>

#include "GoldenFixture.h"
#include "runtime/Model.h"
#include "runtime/kinds/MelSpectrogram.h"

namespace tessarine::ml {
namespace {

using testing::GoldenCase;
using testing::goldenModel;
using testing::scaledError;

constexpr double kPreprocessorTolerance = 5e-5;
constexpr double kMelPowerTolerance = 1e-5;
constexpr double kEncoderTolerance = 2e-5;
constexpr double kDecoderTolerance = 2e-6;
constexpr double kJointTolerance = 2e-6;
// The blank's id lies far above the small fixture vocabulary, so it is not a class index and has
// to be mapped. The joint reports it for a blank decision and the decoder accepts it as the start
// token.
constexpr std::int32_t kBlank = 8192;

// Reads only the first element, so it suits outputs that hold a single integer, such as a length,
// a token id or a duration class. The result is narrowed to 32 bits to compare directly with the
// fixture's integers.
std::int32_t intOf(const DictionaryFeatureProvider& out, const char* name) {
    return static_cast<std::int32_t>(out.multiArray(name)->value(0));
}

// The parameter is the name of a fixture; each name becomes a test of its own, so a failure shows
// which input caused it.
class PreprocessorGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(PreprocessorGolden, MelFeaturesMatchTheReference) {
    const GoldenCase golden(GetParam());
    const ModelPtr model = Model::load(goldenModel("Preprocessor.mlmodelc"));
    DictionaryFeatureProvider in({{"audio_signal", golden.array("audio_signal")},
                                  {"audio_length", golden.array("audio_length")}});
    const auto out = model->prediction(in);
    EXPECT_EQ(out->multiArray("mel")->shape(), golden.shape("mel"));
    EXPECT_EQ(intOf(*out, "mel_length"), golden.ints("mel_length")[0]);
    // The error is relative once the largest expected magnitude exceeds 1: with a maximum of 4,
    // the tolerance of 5e-5 allows an absolute error of 2e-4. Below 1 it stays absolute.
    EXPECT_LE(scaledError(*out->multiArray("mel"), golden.floats("mel")), kPreprocessorTolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreprocessorGolden, ::testing::Values("preprocessor_padded", "preprocessor_full"));

TEST(MelSpectrogramGolden, PowerSpectrumMatchesTorchaudioSlaneyMelSpectrogram) {
    const GoldenCase golden("mel_torchaudio");
    const auto c = golden.ints("config");  // sample rate, n_fft, window, hop, mels
    // The last value is half the sample rate, 8000 for a rate of 16000. Dividing by 2.0 keeps the
    // half of an odd rate, which integer division would drop.
    kinds::MelSpectrogramConfig config{c[0], c[1], c[2], c[3], c[4], 0.0, c[0] / 2.0};
    const kinds::MelSpectrogram mel(config);
    const std::vector<float> audio = golden.floats("audio");
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = mel.frameCount(n);
    // An assertion rather than an expectation, because the buffers and the transposition below are
    // sized and indexed with these two numbers; with another shape the element-wise comparison
    // would mean nothing.
    ASSERT_EQ(golden.shape("power_mel"), (std::vector<std::int64_t>{config.nMels, frames}));

    std::vector<float> rows(static_cast<std::size_t>(frames * config.nMels));
    mel.powerMel(audio.data(), n, frames, rows.data(), 1);
    std::vector<float> byMel(rows.size());  // torchaudio's [n_mels, frames]
    for (std::int64_t t = 0; t < frames; ++t) {
        // The runtime writes one row per frame, the reference one row per mel band. With 3 bands
        // and 2 frames, band 0 of frame 1 moves from rows[3] to byMel[1].
        for (std::int64_t m = 0; m < config.nMels; ++m) byMel[m * frames + t] = rows[t * config.nMels + m];
    }
    const std::vector<float> expected = golden.floats("power_mel");
    // The peak comes from the reference, not from the computed values, so a wrong result cannot
    // change its own scale. The fixture must hold at least one positive value, since the peak is a
    // divisor below.
    float peak = 0.0f;
    for (float v : expected) peak = std::max(peak, v);
    std::vector<float> scaledActual(byMel), scaledExpected(expected);
    // Both sides are divided by the same peak, which makes the largest expected value 1 and the
    // error a fraction of the peak. Without this, a peak of 0.01 would be judged by absolute
    // error, and the 1e-5 tolerance would let through a deviation of a thousandth of the peak.
    for (auto& v : scaledActual) v /= peak;
    for (auto& v : scaledExpected) v /= peak;
    EXPECT_LE(scaledError(scaledActual, scaledExpected), kMelPowerTolerance);
}

TEST(EncoderGolden, EncoderFramesMatchTheReference) {
    const GoldenCase golden("encoder");
    const ModelPtr model = Model::load(goldenModel("Encoder.mlmodelc"));
    // The features come from the fixture and not from the preprocessor, so a deviation here
    // belongs to the encoder alone.
    DictionaryFeatureProvider in({{"mel", golden.array("mel")}, {"mel_length", golden.array("mel_length")}});
    const auto out = model->prediction(in);
    EXPECT_EQ(out->multiArray("encoder")->shape(), golden.shape("encoder"));
    EXPECT_EQ(intOf(*out, "encoder_length"), golden.ints("encoder_length")[0]);
    EXPECT_LE(scaledError(*out->multiArray("encoder"), golden.floats("encoder")), kEncoderTolerance);
}

// The state can live in separate arrays or be updated in place (h_out/c_out backed
// by the h_in/c_in arrays, as the decoding loop does).
class DecoderGolden : public ::testing::TestWithParam<bool> {};

// Runs the decoder once per token, each step starting from the state the previous one left. An
// error in the state therefore carries into later steps, yet every step is held to the same
// tolerance.
TEST_P(DecoderGolden, ChainedStepsMatchTheReference) {
    const bool inPlace = GetParam();
    const GoldenCase golden("decoder");
    const ModelPtr model = Model::load(goldenModel("Decoder.mlmodelc"));
    const auto tokens = golden.ints("targets");
    const auto stateShape = golden.shape("h_in");
    const std::int64_t hidden = stateShape[2];
    // The state has the layout [layers, 1, hidden], so the middle dimension is left out of the
    // product. A shape of [2, 1, 16] gives 32 floats for each step in the h_out and c_out
    // fixtures.
    const std::int64_t stateSize = stateShape[0] * hidden;
    MultiArrayPtr h = golden.array("h_in");
    MultiArrayPtr c = golden.array("c_in");
    const auto expectedOut = golden.floats("decoder");
    const auto expectedH = golden.floats("h_out");
    const auto expectedC = golden.floats("c_out");
    for (std::size_t s = 0; s < tokens.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        DictionaryFeatureProvider in({{"targets", testing::intArray({1, 1}, {tokens[s]})},
                                      {"target_length", testing::intArray({1}, {1})},
                                      {"h_in", h},
                                      {"c_in", c}});
        PredictionOptions options;
        // Input and output now share storage, so this variant matches the reference only if the
        // decoder has finished with the old state before it overwrites it.
        if (inPlace) {
            options.outputBackings["h_out"] = h;
            options.outputBackings["c_out"] = c;
        }
        const auto out = model->prediction(in, options);
        // The fixtures hold the steps one after another. For a size of 32, step 2 covers elements
        // 64 up to but not including 96.
        auto slice = [&](const std::vector<float>& all, std::int64_t size) {
            return std::vector<float>(all.begin() + static_cast<std::int64_t>(s) * size,
                                      all.begin() + static_cast<std::int64_t>(s + 1) * size);
        };
        EXPECT_LE(scaledError(*out->multiArray("decoder"), slice(expectedOut, hidden)), kDecoderTolerance);
        EXPECT_LE(scaledError(*out->multiArray("h_out"), slice(expectedH, stateSize)), kDecoderTolerance);
        EXPECT_LE(scaledError(*out->multiArray("c_out"), slice(expectedC, stateSize)), kDecoderTolerance);
        if (inPlace) {
            // Compares the pointers, not the contents: the result must be the very array given as
            // backing. Equal values in a fresh array would leave h at the old state for the next
            // step.
            EXPECT_EQ(out->multiArray("h_out"), h);
        } else {
            // Without backings the new state arrives in other arrays, so h and c must be pointed
            // at them before the next step. In place, they already hold it.
            h = out->multiArray("h_out");
            c = out->multiArray("c_out");
        }
    }
}

// The name generator labels the two variants in the test output, where they would otherwise appear
// only as indices 0 and 1.
INSTANTIATE_TEST_SUITE_P(State, DecoderGolden, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "InPlace" : "SeparateArrays"; });

TEST(JointGolden, DecisionsMatchTheReference) {
    const GoldenCase golden("joint");
    const ModelPtr model = Model::load(goldenModel("JointDecisionv3.mlmodelc"));
    const auto encShape = golden.shape("encoder_step");
    const auto decShape = golden.shape("decoder_step");
    const auto enc = golden.floats("encoder_step");
    const auto dec = golden.floats("decoder_step");
    const auto ids = golden.ints("token_id");
    const auto probs = golden.floats("token_prob");
    const auto durations = golden.ints("duration");
    const auto topIds = golden.ints("top_k_ids");
    const auto topLogits = golden.floats("top_k_logits");
    const std::int64_t k = golden.shape("top_k_ids")[1];
    bool sawBlank = false;
    for (std::int64_t s = 0; s < encShape[0]; ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        // Each step is an independent decision: row s of both fixtures is cut out and passed as
        // [1, width, 1]. No state passes from one step to the next.
        std::vector<float> e(enc.begin() + s * encShape[1], enc.begin() + (s + 1) * encShape[1]);
        std::vector<float> d(dec.begin() + s * decShape[1], dec.begin() + (s + 1) * decShape[1]);
        DictionaryFeatureProvider in({{"encoder_step", testing::floatArray({1, encShape[1], 1}, e)},
                                      {"decoder_step", testing::floatArray({1, decShape[1], 1}, d)}});
        const auto out = model->prediction(in);
        EXPECT_EQ(intOf(*out, "token_id"), ids[s]);
        // An absolute comparison equals the scaled one here, because a probability never exceeds
        // 1.
        EXPECT_NEAR(out->multiArray("token_prob")->value(0), probs[s], kJointTolerance);
        EXPECT_EQ(intOf(*out, "duration"), durations[s]);
        // Taken from the expected ids, so it tells whether the fixture covers the blank, whatever
        // the model answers.
        sawBlank = sawBlank || ids[s] == kBlank;
        // The ids pass through float without loss, since a float holds every integer up to 2^24
        // exactly and the largest id here is 8192. They are compared rank by rank, so the order of
        // the candidates counts too.
        const auto gotIds = testing::toFloats(*out->multiArray("top_k_ids"));
        for (std::int64_t i = 0; i < k; ++i) EXPECT_EQ(gotIds[i], topIds[s * k + i]);
        EXPECT_LE(scaledError(*out->multiArray("top_k_logits"),
                              std::vector<float>(topLogits.begin() + s * k, topLogits.begin() + (s + 1) * k)),
                  kJointTolerance);
    }
    EXPECT_TRUE(sawBlank) << "the fixture should exercise the blank's id mapping";
}

// Audio to tokens through all four models, with the simple greedy loop the
// fixture script uses: a blank advances max(duration, 1) frames; a token is
// recorded, fed back, and advances by its duration (at most 3 per frame).
TEST(ChainGolden, AudioToTokensMatchesTheReference) {
    const GoldenCase golden("chain");
    const ModelPtr preprocessor = Model::load(goldenModel("Preprocessor.mlmodelc"));
    const ModelPtr encoder = Model::load(goldenModel("Encoder.mlmodelc"));
    const ModelPtr decoder = Model::load(goldenModel("Decoder.mlmodelc"));
    const ModelPtr joint = Model::load(goldenModel("JointDecisionv3.mlmodelc"));

    const auto features = preprocessor->prediction(DictionaryFeatureProvider(
        {{"audio_signal", golden.array("audio_signal")}, {"audio_length", golden.array("audio_length")}}));
    EXPECT_LE(scaledError(*features->multiArray("mel"), golden.floats("mel")), kPreprocessorTolerance);
    // The preprocessor's output goes straight in as the encoder's input, which works because the
    // feature names mel and mel_length are the same on both sides.
    const auto encoded = encoder->prediction(*features);
    const MultiArrayPtr frames = encoded->multiArray("encoder");
    EXPECT_LE(scaledError(*frames, golden.floats("encoder")), kEncoderTolerance);
    const std::int32_t length = intOf(*encoded, "encoder_length");
    // The length bounds the decoding loop below, so the test stops here if it differs.
    ASSERT_EQ(length, golden.ints("encoder_length")[0]);

    const std::int64_t width = frames->shape()[1];
    const auto& stateShape = decoder->modelDescription().input("h_in")->shape;
    auto h = MultiArray::make(stateShape, DataType::float32);
    auto c = MultiArray::make(stateShape, DataType::float32);
    PredictionOptions stateInPlace;
    // Set once for the whole loop: h and c serve as both input and output, so every decoder run
    // advances the state. The decoder must therefore run exactly once for the start and once for
    // each recorded token.
    stateInPlace.outputBackings = {{"h_out", h}, {"c_out", c}};
    auto runDecoder = [&](std::int32_t token) {
        return decoder->prediction(DictionaryFeatureProvider({{"targets", testing::intArray({1, 1}, {token})},
                                                              {"target_length", testing::intArray({1}, {1})},
                                                              {"h_in", h},
                                                              {"c_in", c}}),
                                   stateInPlace)
            ->multiArray("decoder");
    };
    MultiArrayPtr prediction = runDecoder(kBlank);
    auto step = MultiArray::make({1, width, 1}, DataType::float32);
    std::vector<std::int32_t> tokens, at, durations;
    std::vector<float> probs;
    for (std::int32_t t = 0, emitted = 0; t < length;) {
        // Copies frame t out of the [1, width, T] array, where neighbouring channels lie
        // strides()[1] elements apart. The stride is used instead of T, so the copy also holds if
        // rows are padded.
        for (std::int64_t i = 0; i < width; ++i) step->data<float>()[i] = frames->data<float>()[i * frames->strides()[1] + t];
        const auto decision = joint->prediction(DictionaryFeatureProvider({{"encoder_step", step}, {"decoder_step", prediction}}));
        const std::int32_t token = intOf(*decision, "token_id");
        const std::int32_t duration = intOf(*decision, "duration");
        // A blank leaves the prediction and the decoder state as they were; only the frame moves
        // on. Taking at least 1 keeps a blank of duration 0 from repeating forever.
        if (token == kBlank) {
            t += std::max(duration, 1);
            emitted = 0;
            continue;
        }
        tokens.push_back(token);
        // Records the frame on which the token was decided, so this has to come before t advances.
        at.push_back(t);
        durations.push_back(duration);
        probs.push_back(static_cast<float>(decision->multiArray("token_prob")->value(0)));
        prediction = runDecoder(token);
        // Three tokens of duration 0 on one frame raise emitted to 1, 2 and 3, and the third
        // forces a step of one frame. A positive duration skips the count and moves on at once.
        if (duration > 0 || ++emitted >= 3) {
            t += std::max(duration, 1);
            emitted = 0;
        }
    }
    EXPECT_EQ(tokens, golden.ints("tokens"));
    EXPECT_EQ(at, golden.ints("frames"));
    EXPECT_EQ(durations, golden.ints("duration"));
    EXPECT_LE(scaledError(probs, golden.floats("token_prob")), kJointTolerance);
}

}  // namespace
}  // namespace tessarine::ml
