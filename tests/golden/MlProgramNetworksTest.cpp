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
// Both as max |error| / max(1, max |expected|).
//
// Decisions (token ids, duration classes) must match the reference wherever its margin
// between the best and the second-best logit exceeds twice the logit tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <iostream>
#include <map>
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
    bool hasPreprocessor;  // (the preprocessor is written with two forms only)
    bool int8Source;  // the native twin is the 8-bit set
    double encoderOwn, encoderNative;
    double decoderOwn, decoderNative;
    double jointOwn, jointNative;  // token probabilities and top-k logits
};

// Tolerances are about three times the drift measured with the runtime (printed by the
// tests as "drift form=…"; in brackets: own reference / native kind). The runtime computes
// fp16 programs in float32 and 8-bit and 4-bit weights in 8-bit integers with activations
// quantised per row (per frame, per step vector); palettised weights in float32. The
// fp16 forms' own tolerances leave room for float16 arithmetic, whose drift the generator
// simulates (expected/drift.json: encoder 7.4e-4, decoder 3.2e-4, joint 4.3e-4). The
// native comparison adds what storing the weights costs (expected/drift.json, "vs PyTorch").
constexpr Form kForms[] = {
    // [3e-7 / 3e-7, 2e-7 / 0, 1e-7 / 0]; the native kinds' own tolerance is 2e-5.
    {"fp32", true, false, 2e-5, 2e-5, 2e-6, 2e-6, 2e-6, 2e-6},
    // [2e-7 / 3.1e-4, 1e-7 / 1.8e-4, 1e-7 / 1.9e-4]
    {"fp16", false, false, 2e-3, 2e-3, 1e-3, 1e-3, 1e-3, 1e-3},
    // The native 8-bit matrices [8.0e-3 / 1.1e-2, 3.3e-3 / 7e-5, 3.0e-3 / 3.4e-4].
    {"int8", false, true, 2e-2, 3e-2, 1e-2, 1e-2, 1e-2, 1e-2},
    // 8 bits on every large constant [7.8e-3 / 1.2e-2, 3.2e-3 / 2.5e-3, 3.0e-3 / 4.0e-3].
    {"int8_ios16_plain", false, false, 2e-2, 3e-2, 1e-2, 1e-2, 1e-2, 1.2e-2},
    // 4 bits in blocks of 32 inputs [9.9e-3 / 8.8e-2, 8.9e-3 / 6.5e-2, 4.7e-3 / 6.6e-2].
    {"int4", true, false, 3e-2, 0.2, 2e-2, 0.2, 1.5e-2, 0.15},
    // 4-bit palettes [2e-7 / 6.8e-2, 1e-7 / 5.7e-2, 1e-7 / 5.5e-2].
    {"lut4", false, false, 2e-3, 0.2, 1e-3, 0.15, 1e-3, 0.15},
};

// fp32 programs [9e-7 / 1.5e-6]; the native kind's own tolerance is 5e-5.
constexpr double kPreprocessorOwn = 5e-5;
constexpr double kPreprocessorNative = 5e-5;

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

/// The largest error of each comparison in one test, printed when the test ends as
/// "drift form=<form> <comparison>=<error>": the measured drift the tolerances rest on.
class Drift {
public:
    explicit Drift(const Form& form) : form_(form.name) {}
    ~Drift() {
        for (const auto& [what, error] : worst_) std::cout << "drift form=" << form_ << " " << what << "=" << error << "\n";
    }
    ::testing::AssertionResult within(const std::string& what, double error, double tolerance) {
        double& worst = worst_[what];
        worst = std::max(worst, error);
        if (error <= tolerance) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << ": error " << error << " above " << tolerance;
    }

private:
    std::string form_;
    std::map<std::string, double> worst_;
};

class MlProgramGolden : public ::testing::TestWithParam<Form> {};
class MlProgramPreprocessorGolden : public ::testing::TestWithParam<Form> {};

std::vector<Form> formsWithPreprocessor() {
    std::vector<Form> forms;
    std::copy_if(std::begin(kForms), std::end(kForms), std::back_inserter(forms),
                 [](const Form& f) { return f.hasPreprocessor; });
    return forms;
}

TEST_P(MlProgramPreprocessorGolden, GivesTheReferenceMelFeatures) {
    const Form& form = GetParam();
    const ModelPtr model = program(form, "Preprocessor.mlmodelc");
    const ModelPtr native = nativeTwin(form, "Preprocessor.mlmodelc");
    Drift drift(form);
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
        EXPECT_TRUE(drift.within("mel_own", scaledError(*out->multiArray("mel"), expected.floats("mel")),
                                 kPreprocessorOwn));
        EXPECT_TRUE(drift.within("mel_native",
                                 scaledError(*out->multiArray("mel"), testing::toFloats(*twin->multiArray("mel"))),
                                 kPreprocessorNative));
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
    Drift drift(form);
    EXPECT_TRUE(drift.within("encoder_own", scaledError(*out->multiArray("encoder"), expected.floats("encoder")),
                             form.encoderOwn));
    EXPECT_TRUE(drift.within("encoder_native",
                             scaledError(*out->multiArray("encoder"), testing::toFloats(*twin->multiArray("encoder"))),
                             form.encoderNative));
}

TEST_P(MlProgramGolden, DecoderStepsChainLikeTheReference) {
    const Form& form = GetParam();
    const GoldenCase golden("decoder");
    const Expected expected(form.name, "decoder");
    const ModelPtr model = program(form, "Decoder.mlmodelc");
    const ModelPtr native = nativeTwin(form, "Decoder.mlmodelc");
    Drift drift(form);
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
        EXPECT_TRUE(drift.within("decoder_own",
                                 scaledError(*out->multiArray("decoder"), slice(expected.floats("decoder"), s, hidden)),
                                 form.decoderOwn));
        EXPECT_TRUE(drift.within("h_out_own", scaledError(*h, slice(expected.floats("h_out"), s, stateSize)),
                                 form.decoderOwn));
        EXPECT_TRUE(drift.within("c_out_own", scaledError(*c, slice(expected.floats("c_out"), s, stateSize)),
                                 form.decoderOwn));
        EXPECT_TRUE(drift.within(
            "decoder_native", scaledError(*out->multiArray("decoder"), testing::toFloats(*twin->multiArray("decoder"))),
            form.decoderNative));
        EXPECT_TRUE(drift.within("h_out_native", scaledError(*h, testing::toFloats(*twin->multiArray("h_out"))),
                                 form.decoderNative));
    }
}

TEST_P(MlProgramGolden, JointDecidesLikeTheReference) {
    const Form& form = GetParam();
    const GoldenCase golden("joint");
    const Expected expected(form.name, "joint");
    const ModelPtr model = program(form, "JointDecisionv3.mlmodelc");
    const ModelPtr native = nativeTwin(form, "JointDecisionv3.mlmodelc");
    Drift drift(form);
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
        EXPECT_TRUE(drift.within("token_prob_own", std::fabs(out->multiArray("token_prob")->value(0) - probs[s]),
                                 form.jointOwn));
        EXPECT_TRUE(drift.within("top_k_logits_own", scaledError(logits, slice(topLogits, s, k)), form.jointOwn));
        EXPECT_TRUE(drift.within("top_k_logits_native",
                                 scaledError(logits, testing::toFloats(*twin->multiArray("top_k_logits"))),
                                 form.jointNative));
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
INSTANTIATE_TEST_SUITE_P(Forms, MlProgramPreprocessorGolden, ::testing::ValuesIn(formsWithPreprocessor()), formName);

}  // namespace
}  // namespace tessarine::ml
