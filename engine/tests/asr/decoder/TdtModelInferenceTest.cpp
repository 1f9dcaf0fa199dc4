/*
 * Checks the single steps around the two models: bringing decoder output into the joint's input
 * layout, reading the joint's outputs into a decision, mapping duration bins and running the
 * decoder. Inputs are arrays whose values give away their index, or a valid joint output that a
 * case then damages in one place. Processing failures are matched by their message, so a changed
 * text breaks these tests.
 */
#include "asr/decoder/TdtModelInference.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "DecoderTestSupport.h"
#include "asr/decoder/TdtDurationMapping.h"
#include "shared/ANEMemoryUtils.h"

namespace tessarine {
namespace {

using decodertest::expectProcessingFailed;
using Shape = std::vector<std::int64_t>;

// Each element holds its own flat index, so a copied value tells which source element it came
// from.
ml::MultiArrayPtr ramp(const Shape& shape) {
    auto a = ml::MultiArray::make(shape, ml::DataType::float32);
    for (std::int64_t i = 0; i < a->count(); ++i) a->setValue(i, static_cast<double>(i));
    return a;
}

ml::MultiArrayPtr stepArray() {
    return ANEMemoryUtils::createAlignedArray(Shape{1, 640, 1}, ml::DataType::float32, true);
}

// The 640 axis and the axis of 1 may come in either order and lead to the same [1, 640, 1] step. A
// given destination is filled and returned as the same pointer; without one a new array is made.
TEST(TdtModelInferenceTest, NormalizeAcceptsBothDecoderLayouts) {
    for (const Shape& shape : {Shape{1, 640, 1}, Shape{1, 1, 640}}) {
        auto destination = stepArray();
        ASSERT_EQ(destination->strides()[1], 16);  // padded: the copy must follow the destination's stride
        auto result = TdtModelInference::normalizeDecoderProjection(*ramp(shape), destination);
        EXPECT_EQ(result, destination);
        for (int h : {0, 1, 639}) EXPECT_EQ(destination->value(h), h) << ml::MultiArray::shapeString(shape);
    }
    // A strided source: every other element of a [1, 1, 1280] block.
    std::vector<float> storage(1280);
    for (int i = 0; i < 1280; ++i) storage[static_cast<std::size_t>(i)] = static_cast<float>(i);
    // Stride 2 on the last axis picks elements 0, 2, 4 and so on, so hidden element 639 is storage
    // element 1278. A copy that ignored the stride would give 639.
    auto strided = ml::MultiArray::view(storage.data(), {1, 1, 640}, ml::DataType::float32, {1280, 1280, 2});
    auto created = TdtModelInference::normalizeDecoderProjection(*strided);
    EXPECT_EQ(created->shape(), (Shape{1, 640, 1}));
    EXPECT_EQ(created->value(639), 1278.0);
}

// A destination of the wrong element type is reported under the shape message, although its shape
// fits. The stride 1 << 31 is one above the largest signed 32-bit value; with just 640 floats
// behind the view, the error has to come before elements are accessed through it.
TEST(TdtModelInferenceTest, NormalizeRejectsOtherShapesTypesAndDestinations) {
    std::vector<float> storage(640);
    struct Case {
        ml::MultiArrayPtr projection;
        ml::MultiArrayPtr destination;
        std::string message;
    };
    const Case cases[] = {
        {ramp({1, 640}), stepArray(), "Invalid decoder projection rank: [1, 640]"},
        {ramp({2, 640, 1}), stepArray(), "Unsupported decoder batch dimension: 2"},
        {ml::MultiArray::make({1, 640, 1}, ml::DataType::float16), stepArray(), "Unsupported decoder projection type: float16"},
        {ramp({1, 5, 3}), stepArray(), "Decoder projection hidden size mismatch: [1, 5, 3]"},
        {ramp({1, 2, 640}), stepArray(), "Decoder projection time axis must be 1: [1, 2, 640]"},
        {ramp({1, 640, 2}), stepArray(), "Decoder projection time axis must be 1: [1, 640, 2]"},
        {ramp({1, 640, 1}), ramp({1, 640, 2}), "Prepared decoder step shape mismatch: 1x640x2"},
        {ramp({1, 640, 1}), ml::MultiArray::make({1, 640, 1}, ml::DataType::int32),
         "Prepared decoder step shape mismatch: 1x640x1"},
        {ml::MultiArray::view(storage.data(), {1, 640, 1}, ml::DataType::float32, {640, std::int64_t{1} << 31, 1}),
         stepArray(), "Decoder projection stride exceeds supported range"},
        {ramp({1, 640, 1}),
         ml::MultiArray::view(storage.data(), {1, 640, 1}, ml::DataType::float32, {640, std::int64_t{1} << 31, 1}),
         "Decoder destination stride exceeds supported range"},
    };
    for (const Case& c : cases) {
        expectProcessingFailed([&] { TdtModelInference::normalizeDecoderProjection(*c.projection, c.destination); },
                               c.message);
    }
}

// Sets element 0 alone, whatever the shape. The shape {1, 2} serves the case of an output with one
// element too many.
ml::MultiArrayPtr scalar(ml::DataType type, double value, Shape shape = {1, 1, 1}) {
    auto a = ml::MultiArray::make(std::move(shape), type);
    a->setValue(0, value);
    return a;
}

ml::MultiArrayPtr list(ml::DataType type, std::vector<double> values) {
    auto a = ml::MultiArray::make({static_cast<std::int64_t>(values.size())}, type);
    for (std::size_t i = 0; i < values.size(); ++i) a->setValue(static_cast<std::int64_t>(i), values[i]);
    return a;
}

// A complete output without top-K, which the rejection cases start from. The value 0.75 is exact
// in float32, so decisions can be compared for equality.
ml::DictionaryFeatureProvider jointOutput() {
    ml::DictionaryFeatureProvider p;
    p.set("token_id", scalar(ml::DataType::int32, 42));
    p.set("token_prob", scalar(ml::DataType::float32, 0.75));
    p.set("duration", scalar(ml::DataType::int32, 3));
    return p;
}

// One decision object takes all three reads, so each has to overwrite what the one before left:
// the second fills the top-K lists and the third has to clear them. With the flag false the lists
// are ignored although present; with it true they may be absent, provided both are.
TEST(TdtModelInferenceTest, ReadsADecisionWithOptionalTopK) {
    TdtJointDecision decision;
    auto output = jointOutput();
    output.set("top_k_ids", list(ml::DataType::int32, {42, 7}));
    output.set("top_k_logits", list(ml::DataType::float32, {1.5, -2}));
    TdtModelInference::readJointDecision(output, false, decision);
    EXPECT_EQ(decision, (TdtJointDecision{42, 0.75f, 3, std::nullopt, std::nullopt}));
    TdtModelInference::readJointDecision(output, true, decision);
    EXPECT_EQ(decision, (TdtJointDecision{42, 0.75f, 3, std::vector<int>{42, 7}, std::vector<float>{1.5f, -2.0f}}));
    TdtModelInference::readJointDecision(jointOutput(), true, decision);
    EXPECT_FALSE(decision.topKIds);
    EXPECT_FALSE(decision.topKLogits);
}

// The flag is true throughout, because the top-K outputs are ignored otherwise. The type messages
// end in the numeric code of the type found, here 65568 for float32 and 131104 for int32, and the
// length message gives the ids first.
TEST(TdtModelInferenceTest, RejectsIncompleteOrInconsistentJointOutputs) {
    struct Case {
        const char* name;
        std::function<void(ml::DictionaryFeatureProvider&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"no token", [](auto& p) { p.clear(); }, "Joint decision output missing token_id"},
        {"token not an array", [](auto& p) { p.set("token_id", ml::FeatureValue::int64(3)); },
         "Joint decision output missing token_id"},
        {"no probability",
         [](auto& p) {
             // The value of token_id is fetched before clear() drops it and then put back along
             // with a duration, so the probability is the one required output left out.
             auto keep = p.featureValue("token_id");
             p.clear();
             p.set("token_id", *keep);
             p.set("duration", scalar(ml::DataType::int32, 1));
         },
         "Joint decision output missing token_prob"},
        {"no duration",
         [](auto& p) {
             // The name is present but its array is null, which counts the same as an absent
             // output.
             p.set("duration", ml::FeatureValue(ml::MultiArrayPtr{}));
         },
         "Joint decision output missing duration"},
        {"two probabilities", [](auto& p) { p.set("token_prob", scalar(ml::DataType::float32, 1, {1, 2})); },
         "Joint decision returned unexpected tensor shapes"},
        {"float ids",
         [](auto& p) {
             p.set("top_k_ids", list(ml::DataType::float32, {1}));
             p.set("top_k_logits", list(ml::DataType::float32, {1}));
         },
         "Expected Int32 for top_k_ids, got 65568"},
        {"integer logits",
         [](auto& p) {
             p.set("top_k_ids", list(ml::DataType::int32, {1}));
             p.set("top_k_logits", list(ml::DataType::int32, {1}));
         },
         "Expected Float32 for top_k_logits, got 131104"},
        {"ids alone", [](auto& p) { p.set("top_k_ids", list(ml::DataType::int32, {1})); },
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {"logits alone", [](auto& p) { p.set("top_k_logits", list(ml::DataType::float32, {1})); },
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {"lengths differ",
         [](auto& p) {
             p.set("top_k_ids", list(ml::DataType::int32, {1, 2, 3}));
             p.set("top_k_logits", list(ml::DataType::float32, {1, 2}));
         },
         "Joint decision top-K length mismatch: 3 vs 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = jointOutput();
        c.change(output);
        TdtJointDecision decision;
        expectProcessingFailed([&] { TdtModelInference::readJointDecision(output, true, decision); }, c.message);
    }
}

// The index is looked up, not returned. With the bins 0 to 4 both would look alike, so {5, 9}
// giving 9 at index 1 is the telling case. Valid indices run from 0 to size - 1, which makes 5 the
// first one refused.
TEST(TdtModelInferenceTest, DurationBinsMapByIndex) {
    const std::vector<int> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, bins), 0);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(1, {5, 9}), 9);
    expectProcessingFailed([&] { TdtDurationMapping::mapDurationBin(5, bins); }, "Duration bin index out of range: 5");
    expectProcessingFailed([&] { TdtDurationMapping::mapDurationBin(-1, bins); }, "Duration bin index out of range: -1");
}

// The arrays come back as the same pointers, so one provider can serve many predictions while the
// caller rewrites their contents. Other names give an empty value.
TEST(TdtModelInferenceTest, JointInputProviderAnswersForItsTwoFeaturesOnly) {
    auto encoderStep = stepArray();
    auto decoderStep = stepArray();
    const ReusableJointInputProvider provider(encoderStep, decoderStep);
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
    EXPECT_EQ(provider.multiArray("encoder_step"), encoderStep);
    EXPECT_EQ(provider.multiArray("decoder_step"), decoderStep);
    EXPECT_FALSE(provider.featureValue("token_id"));
}

// The returned state shares its arrays with the one passed in, so two runs raise the same counter
// to 1 and then 2; keeping an earlier state would need a copy of the arrays. A backing array, when
// given, itself becomes the decoder output.
TEST(TdtModelInferenceTest, DecoderRunWritesTheStateInPlace) {
    TdtModelInference inference;
    const auto model = testing::makeStandInDecoder();
    auto state = TdtDecoderState::init(2);
    auto targets = ANEMemoryUtils::createAlignedArray(Shape{1, 1}, ml::DataType::int32, true);
    auto targetLength = scalar(ml::DataType::int32, 1, {1});
    auto first = inference.runDecoder(17, state, *model, targets, targetLength);
    EXPECT_EQ(targets->value(0), 17.0);
    EXPECT_EQ(first.state.hiddenState, state.hiddenState);
    EXPECT_EQ(state.hiddenState->value(0), 1.0);
    EXPECT_EQ(state.cellState->value(0), 17.0);
    ASSERT_TRUE(first.output.multiArray("decoder"));
    EXPECT_EQ(first.output.multiArray("decoder")->value(0), 17.0);

    // A backing for "decoder" receives the output.
    auto backing = ml::MultiArray::make({1, 640, 1}, ml::DataType::float32);
    auto second = inference.runDecoder(3, first.state, *model, targets, targetLength, backing);
    EXPECT_EQ(second.output.multiArray("decoder"), backing);
    EXPECT_EQ(backing->value(0), 3.0);
    EXPECT_EQ(state.hiddenState->value(0), 2.0);

    // A default-constructed state has no arrays that the run could write into.
    EXPECT_THROW(inference.runDecoder(3, TdtDecoderState{}, *model, targets, targetLength), ANEMemoryError);
}

}  // namespace
}  // namespace tessarine
