// The quantised exports of the golden model set (models_int8/: 8-bit weight
// matrices, and a 4-bit EncoderInt4.mlmodelc) against the same float64
// expectations as the float32 models: the drift that quantisation adds.
//
// Tolerances, as max |error| / max(1, max |expected|) (measured drift in brackets):
//   encoder int8 0.03 [0.011], int4 0.15 [0.091], float32 weights computed in
//   bfloat16 0.03 [0.006]; decoder int8 0.002 [0.0007];
//   joint top-k logits int8 0.01 [0.004], token probabilities 0.002 [0.0004].
// The fixture's layers are 16 to 64 inputs wide, so one 4-bit group often spans
// a whole row; wider layers quantise relatively better.
// The joint's decisions must all match (the fixture keeps them 0.011 logits
// apart from the next best, and the drift stays below that).

#include <gtest/gtest.h>

#include <iostream>

#include "GoldenFixture.h"
#include "runtime/Model.h"
#include "runtime/dnnl/PackedMatmul.h"

namespace tessarine::ml {
namespace {

using testing::GoldenCase;
using testing::goldenDirectory;
using testing::scaledError;

std::filesystem::path quantisedModel(const std::string& name) { return goldenDirectory() / "models_int8" / name; }

std::int32_t intOf(const DictionaryFeatureProvider& out, const char* name) {
    return static_cast<std::int32_t>(out.multiArray(name)->value(0));
}

struct EncoderCase {
    const char* model;
    double tolerance;
};

class QuantisedEncoderGolden : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(QuantisedEncoderGolden, DriftStaysWithinItsBound) {
    const GoldenCase golden("encoder");
    const ModelPtr model = Model::load(quantisedModel(GetParam().model));
    const auto out = model->prediction(
        DictionaryFeatureProvider({{"mel", golden.array("mel")}, {"mel_length", golden.array("mel_length")}}));
    EXPECT_EQ(intOf(*out, "encoder_length"), golden.ints("encoder_length")[0]);
    const double drift = scaledError(*out->multiArray("encoder"), golden.floats("encoder"));
    std::cout << GetParam().model << " drift " << drift << "\n";
    EXPECT_LE(drift, GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P(Precisions, QuantisedEncoderGolden,
                         ::testing::Values(EncoderCase{"Encoder.mlmodelc", 0.03},
                                           EncoderCase{"EncoderInt4.mlmodelc", 0.15}),
                         [](const auto& param) { return std::string(param.param.tolerance < 0.1 ? "Int8" : "Int4"); });

// float32 weights computed in bfloat16 where the CPU has it: the maps' products
// and, with them, the attention's per-head products round their operands to
// bfloat16. Skipped where bfloat16 would be emulated (the encoder then computes
// in float32, which EncoderGolden covers).
TEST(BFloat16EncoderGolden, DriftStaysWithinItsBound) {
    if (!dnnl_rt::cpuHasNativeBFloat16()) GTEST_SKIP() << "no native bfloat16 on this CPU";
    const GoldenCase golden("encoder");
    ModelConfiguration configuration;
    configuration.floatCompute = FloatCompute::bfloat16;
    const ModelPtr model = Model::load(testing::goldenModel("Encoder.mlmodelc"), configuration);
    const auto out = model->prediction(
        DictionaryFeatureProvider({{"mel", golden.array("mel")}, {"mel_length", golden.array("mel_length")}}));
    EXPECT_EQ(intOf(*out, "encoder_length"), golden.ints("encoder_length")[0]);
    const double drift = scaledError(*out->multiArray("encoder"), golden.floats("encoder"));
    std::cout << "bfloat16 drift " << drift << "\n";
    EXPECT_LE(drift, 0.03);
}

TEST(QuantisedDecoderGolden, ChainedStepsDriftWithinTheirBound) {
    const GoldenCase golden("decoder");
    const ModelPtr model = Model::load(quantisedModel("Decoder.mlmodelc"));
    const auto tokens = golden.ints("targets");
    const std::int64_t hidden = golden.shape("h_in")[2];
    const auto expected = golden.floats("decoder");
    MultiArrayPtr h = golden.array("h_in");
    MultiArrayPtr c = golden.array("c_in");
    double worst = 0.0;
    for (std::size_t s = 0; s < tokens.size(); ++s) {
        const auto out = model->prediction(DictionaryFeatureProvider({{"targets", testing::intArray({1, 1}, {tokens[s]})},
                                                                      {"target_length", testing::intArray({1}, {1})},
                                                                      {"h_in", h},
                                                                      {"c_in", c}}));
        const auto begin = expected.begin() + static_cast<std::int64_t>(s) * hidden;
        worst = std::max(worst, scaledError(*out->multiArray("decoder"), std::vector<float>(begin, begin + hidden)));
        h = out->multiArray("h_out");
        c = out->multiArray("c_out");
    }
    std::cout << "decoder drift " << worst << "\n";
    EXPECT_LE(worst, 0.002);
}

TEST(QuantisedJointGolden, DecisionsHoldAndLogitsDriftWithinTheirBound) {
    const GoldenCase golden("joint");
    const ModelPtr model = Model::load(quantisedModel("JointDecisionv3.mlmodelc"));
    const auto encShape = golden.shape("encoder_step");
    const auto decShape = golden.shape("decoder_step");
    const auto enc = golden.floats("encoder_step");
    const auto dec = golden.floats("decoder_step");
    const auto topLogits = golden.floats("top_k_logits");
    const auto probs = golden.floats("token_prob");
    const std::int64_t k = golden.shape("top_k_ids")[1];
    double logitDrift = 0.0, probDrift = 0.0;
    for (std::int64_t s = 0; s < encShape[0]; ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        std::vector<float> e(enc.begin() + s * encShape[1], enc.begin() + (s + 1) * encShape[1]);
        std::vector<float> d(dec.begin() + s * decShape[1], dec.begin() + (s + 1) * decShape[1]);
        const auto out = model->prediction(
            DictionaryFeatureProvider({{"encoder_step", testing::floatArray({1, encShape[1], 1}, e)},
                                       {"decoder_step", testing::floatArray({1, decShape[1], 1}, d)}}));
        EXPECT_EQ(intOf(*out, "token_id"), golden.ints("token_id")[s]);
        EXPECT_EQ(intOf(*out, "duration"), golden.ints("duration")[s]);
        logitDrift = std::max(logitDrift, scaledError(*out->multiArray("top_k_logits"),
                                                      std::vector<float>(topLogits.begin() + s * k,
                                                                         topLogits.begin() + (s + 1) * k)));
        probDrift = std::max(probDrift, std::fabs(out->multiArray("token_prob")->value(0) - probs[s]));
    }
    std::cout << "joint logit drift " << logitDrift << ", probability drift " << probDrift << "\n";
    EXPECT_LE(logitDrift, 0.01);
    EXPECT_LE(probDrift, 0.002);
}

}  // namespace
}  // namespace tessarine::ml
