// The four networks as Core ML ML programs (tests/fixtures/mlprogram, written by
// tools/model/make_mlprogram_golden.py): the runtime's golden networks with the same
// weights, converted the way a PyTorch-to-Core ML converter lays them out, in several
// forms (fp32 and fp16 programs, 8-bit weights in the iOS 16 and iOS 17 form, 4-bit
// blockwise and palettised weights in the iOS 18 form, channel-first and plain layouts,
// both program-text versions). The inputs are the runtime's golden cases.
//
// Two comparisons per output:
//  - with the program's own float64 reference (the writer's evaluation of exactly the
//    weights the program stores): the runtime's arithmetic;
//  - with the native kind run on the source weights (float32, or the 8-bit set for the
//    8-bit form): what storing the weights in fp16, 8 or 4 bits changes on top.
// Both as max |error| / max(1, max |expected|). The tolerances come from the drift the
// generator measures (tests/fixtures/mlprogram/expected/drift.json) and the runtime's
// own figures; the comments give the measured values.
//
// Decisions (token ids, duration classes) must match the reference wherever its margin
// between the best and the second-best logit exceeds twice the logit tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "GoldenFixture.h"
#include "runtime/CompiledModelFormat.h"
#include "runtime/Model.h"

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;
using testing::GoldenCase;
using testing::scaledError;

const fs::path kFixtures = fs::path(PROJECT_SOURCE_DIR) / "tests" / "fixtures" / "mlprogram";

/// Tolerances of one form, per network: against its own float64 reference, then
/// against the native kind on the source weights.
struct Form {
    const char* name;
    bool hasPreprocessor;
    bool int8Source;  // the native twin is the 8-bit set
    double encoderOwn, encoderNative;
    double decoderOwn, decoderNative;
    double jointOwn, jointNative;  // token probabilities and top-k logits
};

// Measured drift of the program from the PyTorch reference on float32 weights (the
// native kinds agree with that reference within 2e-5) is in brackets; the native
// tolerance is about twice it plus the arithmetic tolerance.
constexpr Form kForms[] = {
    // fp32 program: only arithmetic differs [encoder 1e-8, decoder 1e-8, joint 1e-8].
    {"fp32", true, false, 2e-5, 4e-5, 2e-6, 4e-6, 2e-6, 4e-6},
    // fp16 weights [encoder 3.1e-4, decoder 3.5e-4, joint 1.9e-4].
    {"fp16", false, false, 2e-3, 3e-3, 1e-3, 1.5e-3, 1e-3, 1.5e-3},
    // The native 8-bit values and scales (scales rounded to fp16) [against the 8-bit kind: ~1e-3].
    {"int8", false, true, 3e-2, 3e-2, 3e-3, 3e-3, 1e-2, 1e-2},
    // 8 bits per output channel on every large constant [encoder 5.0e-3, decoder 5.1e-3, joint 2.8e-3].
    {"int8_ios16_plain", false, false, 3e-2, 4e-2, 3e-3, 1.2e-2, 1e-2, 1e-2},
    // 4 bits in blocks of 32 inputs [encoder 8.4e-2, decoder 8.0e-2, joint 6.0e-2].
    {"int4", true, false, 6e-2, 0.2, 1e-2, 0.2, 2e-2, 0.15},
    // 4-bit palettes, one per 16 output channels [encoder 6.8e-2, decoder 8.8e-2, joint 5.3e-2].
    {"lut4", false, false, 3e-2, 0.2, 3e-3, 0.2, 1e-2, 0.15},
};

void PrintTo(const Form& form, std::ostream* os) { *os << form.name; }

constexpr double kPreprocessorOwn = 5e-5;     // fp32 program, like the native kind's 5e-5
constexpr double kPreprocessorNative = 5e-5;  // [program vs reference 1.4e-6]

/// Expected outputs of one form for one case (expected/<form>/<case>).
class Expected {
public:
    Expected(const std::string& form, const std::string& golden)
        : spec_(readCompiledModel(kFixtures / "expected" / form / golden)) {}
    std::vector<float> floats(const std::string& name) const {
        const Tensor& t = spec_.weights.tensor(name);
        if (t.type == TensorType::int32) {
            const auto v = t.as<std::int32_t>();
            return {v.begin(), v.end()};
        }
        const auto v = t.as<float>();
        return {v.begin(), v.end()};
    }
    std::vector<std::int32_t> ints(const std::string& name) const {
        const auto v = spec_.weights.tensor(name).as<std::int32_t>();
        return {v.begin(), v.end()};
    }
    std::vector<std::int64_t> shape(const std::string& name) const { return spec_.weights.tensor(name).shape; }
    MultiArrayPtr array(const std::string& name) const {
        const Tensor& t = spec_.weights.tensor(name);
        return t.type == TensorType::int32 ? testing::intArray(t.shape, ints(name)) : testing::floatArray(t.shape, floats(name));
    }

private:
    ModelSpec spec_;
};

ModelPtr program(const Form& form, const char* file) { return Model::load(kFixtures / form.name / file); }

ModelPtr nativeTwin(const Form& form, const char* file) {
    return Model::load(testing::goldenDirectory() / (form.int8Source ? "models_int8" : "models") / file);
}

std::vector<float> slice(const std::vector<float>& all, std::size_t step, std::size_t size) {
    return {all.begin() + static_cast<std::ptrdiff_t>(step * size),
            all.begin() + static_cast<std::ptrdiff_t>((step + 1) * size)};
}

std::int32_t intOf(const DictionaryFeatureProvider& out, const char* name) {
    return static_cast<std::int32_t>(out.multiArray(name)->value(0));
}

std::string formName(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

class MlProgramGolden : public ::testing::TestWithParam<Form> {};

TEST_P(MlProgramGolden, PreprocessorGivesTheReferenceMelFeatures) {
    const Form& form = GetParam();
    if (!form.hasPreprocessor) GTEST_SKIP() << form.name << " holds no preprocessor";
    const ModelPtr model = program(form, "Preprocessor.mlmodelc");
    const ModelPtr native = nativeTwin(form, "Preprocessor.mlmodelc");
    // The audio input is flexible ([1, ?], default [1, 12000]); the last case is shorter
    // (7000 samples) and carries its inputs.
    for (const char* name : {"preprocessor_padded", "preprocessor_full", "preprocessor_flexible"}) {
        SCOPED_TRACE(name);
        const Expected expected(form.name, name);
        const bool ownInputs = std::string(name) == "preprocessor_flexible";
        const auto input = [&](const char* feature) {
            return ownInputs ? expected.array(feature) : GoldenCase(name).array(feature);
        };
        const DictionaryFeatureProvider in({{"audio_signal", input("audio_signal")}, {"audio_length", input("audio_length")}});
        const auto out = model->prediction(in);
        const auto twin = native->prediction(in);
        ASSERT_EQ(out->multiArray("mel")->shape(), expected.shape("mel"));
        EXPECT_EQ(intOf(*out, "mel_length"), expected.ints("mel_length")[0]);
        EXPECT_LE(scaledError(*out->multiArray("mel"), expected.floats("mel")), kPreprocessorOwn);
        EXPECT_LE(scaledError(*out->multiArray("mel"), testing::toFloats(*twin->multiArray("mel"))), kPreprocessorNative);
    }
}

TEST_P(MlProgramGolden, EncoderGivesTheReferenceFrames) {
    const Form& form = GetParam();
    const GoldenCase golden("encoder");
    const Expected expected(form.name, "encoder");
    const DictionaryFeatureProvider in({{"mel", golden.array("mel")}, {"mel_length", golden.array("mel_length")}});
    const auto out = program(form, "Encoder.mlmodelc")->prediction(in);
    const auto twin = nativeTwin(form, "Encoder.mlmodelc")->prediction(in);
    ASSERT_EQ(out->multiArray("encoder")->shape(), expected.shape("encoder"));
    EXPECT_EQ(intOf(*out, "encoder_length"), expected.ints("encoder_length")[0]);
    EXPECT_LE(scaledError(*out->multiArray("encoder"), expected.floats("encoder")), form.encoderOwn);
    EXPECT_LE(scaledError(*out->multiArray("encoder"), testing::toFloats(*twin->multiArray("encoder"))),
              form.encoderNative);
}

TEST_P(MlProgramGolden, DecoderStepsChainLikeTheReference) {
    const Form& form = GetParam();
    const GoldenCase golden("decoder");
    const Expected expected(form.name, "decoder");
    const ModelPtr model = program(form, "Decoder.mlmodelc");
    const ModelPtr native = nativeTwin(form, "Decoder.mlmodelc");
    const auto tokens = golden.ints("targets");
    const auto stateShape = golden.shape("h_in");
    const auto hidden = static_cast<std::size_t>(stateShape[2]);
    const auto stateSize = static_cast<std::size_t>(stateShape[0]) * hidden;
    // The program's state is updated in place, as the decoding loop does it; the native
    // twin follows the program's state so that both see the same input at every step.
    MultiArrayPtr h = golden.array("h_in");
    MultiArrayPtr c = golden.array("c_in");
    PredictionOptions inPlace;
    inPlace.outputBackings = {{"h_out", h}, {"c_out", c}};
    for (std::size_t s = 0; s < tokens.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        const DictionaryFeatureProvider in({{"targets", testing::intArray({1, 1}, {tokens[s]})},
                                            {"target_length", testing::intArray({1}, {1})},
                                            {"h_in", testing::floatArray(stateShape, testing::toFloats(*h))},
                                            {"c_in", testing::floatArray(stateShape, testing::toFloats(*c))}});
        const auto twin = native->prediction(in);
        const auto out = model->prediction(
            DictionaryFeatureProvider({{"targets", in.multiArray("targets")},
                                       {"target_length", in.multiArray("target_length")},
                                       {"h_in", h},
                                       {"c_in", c}}),
            inPlace);
        EXPECT_EQ(out->multiArray("h_out"), h) << "h_out must land in the backing array";
        EXPECT_LE(scaledError(*out->multiArray("decoder"), slice(expected.floats("decoder"), s, hidden)),
                  form.decoderOwn);
        EXPECT_LE(scaledError(*h, slice(expected.floats("h_out"), s, stateSize)), form.decoderOwn);
        EXPECT_LE(scaledError(*c, slice(expected.floats("c_out"), s, stateSize)), form.decoderOwn);
        EXPECT_LE(scaledError(*out->multiArray("decoder"), testing::toFloats(*twin->multiArray("decoder"))),
                  form.decoderNative);
        EXPECT_LE(scaledError(*h, testing::toFloats(*twin->multiArray("h_out"))), form.decoderNative);
    }
}

TEST_P(MlProgramGolden, JointDecidesLikeTheReference) {
    const Form& form = GetParam();
    const GoldenCase golden("joint");
    const Expected expected(form.name, "joint");
    const ModelPtr model = program(form, "JointDecisionv3.mlmodelc");
    const ModelPtr native = nativeTwin(form, "JointDecisionv3.mlmodelc");
    const auto encShape = golden.shape("encoder_step");
    const auto decShape = golden.shape("decoder_step");
    const auto k = static_cast<std::size_t>(expected.shape("top_k_ids")[1]);
    const auto margins = expected.floats("margin");
    const auto ids = expected.ints("token_id");
    const auto durations = expected.ints("duration");
    const auto topIds = expected.ints("top_k_ids");
    const auto probs = expected.floats("token_prob");
    const auto topLogits = expected.floats("top_k_logits");
    int decided = 0;
    for (std::size_t s = 0; s < static_cast<std::size_t>(encShape[0]); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        const DictionaryFeatureProvider in(
            {{"encoder_step",
              testing::floatArray({1, encShape[1], 1}, slice(golden.floats("encoder_step"), s, encShape[1]))},
             {"decoder_step",
              testing::floatArray({1, decShape[1], 1}, slice(golden.floats("decoder_step"), s, decShape[1]))}});
        const auto out = model->prediction(in);
        const auto twin = native->prediction(in);
        const auto logits = testing::toFloats(*out->multiArray("top_k_logits"));
        EXPECT_NEAR(out->multiArray("token_prob")->value(0), probs[s], form.jointOwn);
        EXPECT_LE(scaledError(logits, slice(topLogits, s, k)), form.jointOwn);
        EXPECT_LE(scaledError(logits, testing::toFloats(*twin->multiArray("top_k_logits"))), form.jointNative);
        // A decision the reference makes by less than twice the tolerated logit error may
        // flip with the runtime's rounding; every other one must not.
        const double scale = std::max(1.0, std::fabs(static_cast<double>(topLogits[s * k])));
        if (margins[s] <= 2.0 * form.jointOwn * scale) continue;
        ++decided;
        EXPECT_EQ(intOf(*out, "token_id"), ids[s]);
        EXPECT_EQ(intOf(*out, "duration"), durations[s]);
        const auto gotIds = testing::toFloats(*out->multiArray("top_k_ids"));
        EXPECT_EQ(static_cast<std::int32_t>(gotIds[0]), topIds[s * k]);
    }
    EXPECT_GE(decided, 6) << "most of the fixture's decisions are clear of ties";
}

INSTANTIATE_TEST_SUITE_P(Forms, MlProgramGolden, ::testing::ValuesIn(kForms), formName);

}  // namespace
}  // namespace tessarine::ml
