/*
 * Turns scripted behaviour into runnable decoder and joint models. The script structs serialise to
 * JSON hyperparameters, the registry factories hand that JSON to a kernel, and the kernel parses
 * it once in its constructor. At prediction time the decoder writes its input token into element 0
 * of its output; the joint reads that token back, derives the frame number from the encoder
 * values, and picks a decision by the pair. Run counters and the joint trace are shared by the
 * whole process, while rule hit counts belong to one joint kernel.
 */
#include "testing/StandInModels.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "runtime/ModelError.h"
#include "shared/ASRConstants.h"

namespace tessarine::testing {

namespace {

using nlohmann::json;
constexpr std::int64_t kDecoderHidden = ASRConstants::decoderHiddenSize;

// Plain tallies that order no other memory, so the kernels bump them with relaxed increments.
std::atomic<std::int64_t> gJointEvaluations{0};
std::atomic<std::int64_t> gDecoderRuns{0};
// Guards gTrace, which concurrent joint predictions append to and takeJointTrace empties.
std::mutex gTraceMutex;
std::vector<JointCall> gTrace;

// JSON numbers cannot express NaN or infinity, so these travel as strings and probabilityFromJson
// turns them back.
json probabilityToJson(float p) {
    if (std::isnan(p)) return "nan";
    if (std::isinf(p)) return p > 0 ? "inf" : "-inf";
    return p;
}

// Null and any string other than "inf" or "-inf" read as NaN.
float probabilityFromJson(const json& j) {
    if (j.is_null()) return std::numeric_limits<float>::quiet_NaN();
    if (j.is_string()) {
        const auto s = j.get<std::string>();
        if (s == "inf") return std::numeric_limits<float>::infinity();
        if (s == "-inf") return -std::numeric_limits<float>::infinity();
        return std::numeric_limits<float>::quiet_NaN();
    }
    return j.get<float>();
}

// Called only while predicting, so a bad type name in a script surfaces when its decision is
// replayed, not when the model is built.
ml::DataType typeFromName(const std::string& name) {
    auto type = ml::dataTypeFromName(name);
    if (!type) throw ml::ModelError::predictionFailed("stand-in joint: unknown element type " + name);
    return *type;
}

// Only "token" is required. The other keys fall back to probability 1, duration class 0, no top-K
// lists and the int32/float32 element types.
ScriptedDecision decisionFromJson(const json& j) {
    ScriptedDecision d;
    d.token = j.at("token").get<int>();
    d.probability = probabilityFromJson(j.value("probability", json(1.0)));
    d.durationClass = j.value("duration", 0);
    if (j.contains("topKIds")) d.topKIds = j["topKIds"].get<std::vector<int>>();
    // Converted one by one because a non-finite logit is stored as a string, which a direct read
    // as a float vector would reject.
    if (j.contains("topKLogits")) {
        std::vector<float> logits;
        for (const json& v : j["topKLogits"]) logits.push_back(probabilityFromJson(v));
        d.topKLogits = std::move(logits);
    }
    d.topKIdsType = j.value("topKIdsType", std::string("int32"));
    d.topKLogitsType = j.value("topKLogitsType", std::string("float32"));
    return d;
}

// Uses setValue instead of a typed pointer because the script chooses the array's element type.
template <class T> void writeList(ml::MultiArray& array, const std::vector<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<std::int64_t>(i), values[i]);
}

/// Writes the 640 decoder values: the token at element 0, -h at element h.
void writeDecoderOutput(ml::MultiArray& out, int token, bool all) {
    // Token 7 gives 7, -1, -2 and so on to -639. The hidden axis is axis 1 when its extent is 640,
    // otherwise axis 2, and its stride is taken from the array so a caller's backing may have its
    // own layout.
    float* data = out.data<float>();
    const std::int64_t stride = out.shape()[1] == kDecoderHidden ? out.strides()[1] : out.strides()[2];
    data[0] = static_cast<float>(token);
    // The other elements keep whatever the array held, so a joint fed from this output needs
    // verifyInputs off.
    if (!all) return;
    for (std::int64_t h = 1; h < kDecoderHidden; ++h) data[h * stride] = static_cast<float>(-h);
}

// Walks the source's element count, so the target must hold at least as many elements.
void copyElements(const ml::MultiArray& from, ml::MultiArray& to) {
    for (std::int64_t i = 0; i < from.count(); ++i) to.setValue(i, from.value(i));
}

// Keeps no recurrent state of its own: everything that changes between runs passes through
// h_in/c_in to h_out/c_out, so one kernel can serve several independent decodings.
class StandInDecoderKernel final : public ml::ModelKernel {
public:
    explicit StandInDecoderKernel(const json& hp)
        : channelsLast_(hp.value("channelsLast", false)), writeAll_(hp.value("writeAllElements", true)) {
        if (hp.contains("omitOutputForToken")) omitFor_ = hp["omitOutputForToken"].get<int>();
    }

    void predict(const ml::FeatureProvider& inputs, const ml::PredictionOptions& options,
                 ml::DictionaryFeatureProvider& outputs) const override {
        gDecoderRuns.fetch_add(1, std::memory_order_relaxed);
        const int token = static_cast<int>(inputs.multiArray("targets")->value(0));
        const ml::MultiArrayPtr hIn = inputs.multiArray("h_in");
        const ml::MultiArrayPtr cIn = inputs.multiArray("c_in");

        // The state counts runs in h[0] and remembers the last token in c[0];
        // with backings the outputs are the inputs themselves.
        const double runs = hIn->value(0);
        ml::MultiArrayPtr h = outputArray(options, "h_out", hIn->shape(), ml::DataType::float32);
        ml::MultiArrayPtr c = outputArray(options, "c_out", cIn->shape(), ml::DataType::float32);
        // When the output is the input array itself there is nothing to copy. Otherwise the whole
        // state is carried over first, so that only element 0 differs afterwards.
        if (h != hIn) copyElements(*hIn, *h);
        if (c != cIn) copyElements(*cIn, *c);
        // The old count was read before the output arrays were touched, because h may be hIn.
        // Three runs from a zero state leave 3 here.
        h->setValue(0, runs + 1);
        c->setValue(0, token);
        outputs.set("h_out", h);
        outputs.set("c_out", c);

        // Leaves after the state outputs are set, so a run without "decoder" still counts and
        // still records its token.
        if (omitFor_ && token == *omitFor_) return;
        const std::array<std::int64_t, 3> shape =
            channelsLast_ ? std::array<std::int64_t, 3>{1, 1, kDecoderHidden}
                          : std::array<std::int64_t, 3>{1, kDecoderHidden, 1};
        ml::MultiArrayPtr out = outputArray(options, "decoder", shape, ml::DataType::float32);
        writeDecoderOutput(*out, token, writeAll_);
        outputs.set("decoder", out);
    }

private:
    bool channelsLast_;
    bool writeAll_;
    std::optional<int> omitFor_;
};

// Replays the parsed script. The rules stay fixed after construction; the hit counters are what
// changes from one prediction to the next.
class StandInJointKernel final : public ml::ModelKernel {
public:
    // Missing keys take the defaults of JointScript, including a fallback of token 8192 with
    // duration class 1.
    explicit StandInJointKernel(const json& hp)
        : hidden_(hp.value("encoderHiddenSize", 1024)),
          verify_(hp.value("verifyInputs", true)),
          trace_(hp.value("trace", false)),
          fallback_(decisionFromJson(hp.value("default", json{{"token", 8192}, {"duration", 1}}))) {
        for (const json& r : hp.value("rules", json::array())) {
            Rule rule;
            if (r.contains("frame")) rule.frame = r["frame"].get<int>();
            if (r.contains("after")) rule.after = r["after"].get<int>();
            for (const json& d : r.at("decisions")) rule.decisions.push_back(decisionFromJson(d));
            // choose() indexes up to size() - 1, which would wrap around for an empty list.
            if (rule.decisions.empty()) throw std::invalid_argument("stand-in joint: a rule without decisions");
            rules_.push_back(std::move(rule));
        }
        // Allocated once the number of rules is known, and zeroed by make_unique. Atomics cannot
        // be moved, so they sit beside the rules, not inside the vector's elements.
        hits_ = std::make_unique<std::atomic<std::size_t>[]>(rules_.size());
    }

    void predict(const ml::FeatureProvider& inputs, const ml::PredictionOptions& options,
                 ml::DictionaryFeatureProvider& outputs) const override {
        gJointEvaluations.fetch_add(1, std::memory_order_relaxed);
        const int frame = readFrame(*inputs.multiArray("encoder_step"));
        const int after = readToken(*inputs.multiArray("decoder_step"));
        // The trace entry and the rule hit are separate steps, so under concurrent predictions the
        // trace order need not match the order in which decisions were handed out.
        if (trace_) {
            std::lock_guard lock(gTraceMutex);
            gTrace.push_back({frame, after});
        }
        // Refers into rules_ or fallback_, neither of which changes after construction, so no copy
        // is needed.
        const ScriptedDecision& d = choose(frame, after);

        static constexpr std::array<std::int64_t, 3> kScalar{1, 1, 1};
        ml::MultiArrayPtr tokenId = outputArray(options, "token_id", kScalar, ml::DataType::int32);
        ml::MultiArrayPtr tokenProb = outputArray(options, "token_prob", kScalar, ml::DataType::float32);
        ml::MultiArrayPtr duration = outputArray(options, "duration", kScalar, ml::DataType::int32);
        tokenId->data<std::int32_t>()[0] = d.token;
        tokenProb->data<float>()[0] = d.probability;
        duration->data<std::int32_t>()[0] = d.durationClass;
        outputs.set("token_id", tokenId);
        outputs.set("token_prob", tokenProb);
        outputs.set("duration", duration);
        // Both names must be omitted to skip the lists; omitting just one still writes whichever
        // lists the decision has.
        if (options.omittedOutputs.contains("top_k_ids") && options.omittedOutputs.contains("top_k_logits")) return;
        if (d.topKIds) {
            // The shape follows the decision's own list, so ids and logits may differ in length.
            const std::array<std::int64_t, 1> shape{static_cast<std::int64_t>(d.topKIds->size())};
            ml::MultiArrayPtr ids = outputArray(options, "top_k_ids", shape, typeFromName(d.topKIdsType));
            writeList(*ids, *d.topKIds);
            outputs.set("top_k_ids", ids);
        }
        if (d.topKLogits) {
            const std::array<std::int64_t, 1> shape{static_cast<std::int64_t>(d.topKLogits->size())};
            ml::MultiArrayPtr logits = outputArray(options, "top_k_logits", shape, typeFromName(d.topKLogitsType));
            writeList(*logits, *d.topKLogits);
            outputs.set("top_k_logits", logits);
        }
    }

private:
    struct Rule {
        std::optional<int> frame;
        std::optional<int> after;
        std::vector<ScriptedDecision> decisions;
    };

    // Inverts the pattern of makeFrameIndexedEncoderOutput: element h of frame t holds t × hidden
    // + h. With hidden 1024, a first element of 3072 means frame 3, and element 5 must then be
    // 3077. Float32 holds whole numbers exactly up to 2^24, so at this size the check is exact for
    // frames below 16384.
    int readFrame(const ml::MultiArray& step) const {
        const float* e = step.data<float>();
        const std::int64_t stride = step.strides()[1];
        const double first = e[0];
        const double frame = first / hidden_;
        if (verify_) {
            // A fractional frame means the copy began inside a frame; a wrong later element means
            // it followed the wrong axis or stride.
            bool intact = frame == std::floor(frame);
            for (std::int64_t h = 1; intact && h < hidden_; ++h) intact = e[h * stride] == first + static_cast<double>(h);
            if (!intact) throw ml::ModelError::predictionFailed("stand-in joint: encoder_step is not one whole frame");
        }
        return static_cast<int>(std::lround(frame));
    }

    // Element 0 is the token. With verification on, elements 1 to 639 must be the -h pattern of
    // writeDecoderOutput, so a decoder that writes only element 0 is rejected here.
    int readToken(const ml::MultiArray& step) const {
        const float* d = step.data<float>();
        const std::int64_t stride = step.strides()[1];
        if (verify_) {
            for (std::int64_t h = 1; h < kDecoderHidden; ++h) {
                if (d[h * stride] != static_cast<float>(-h)) {
                    throw ml::ModelError::predictionFailed("stand-in joint: decoder_step is not a decoder output");
                }
            }
        }
        return static_cast<int>(std::lround(d[0]));
    }

    // Rules are tried in script order, and only the winning rule's counter advances. Counters are
    // never reset, so a second decoding with the same model continues where the first one stopped.
    const ScriptedDecision& choose(int frame, int after) const {
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            const Rule& r = rules_[i];
            if ((r.frame && *r.frame != frame) || (r.after && *r.after != after)) continue;
            // fetch_add gives each concurrent call its own index. With decisions A and B, hits 0,
            // 1, 2 yield A, B, B.
            const std::size_t hit = hits_[i].fetch_add(1, std::memory_order_relaxed);
            return r.decisions[std::min(hit, r.decisions.size() - 1)];
        }
        return fallback_;
    }

    int hidden_;
    bool verify_;
    bool trace_;
    ScriptedDecision fallback_;
    std::vector<Rule> rules_;
    std::unique_ptr<std::atomic<std::size_t>[]> hits_;
};

ml::FeatureDescription feature(std::string name, ml::DataType type, std::vector<std::int64_t> shape,
                               bool optional = false) {
    return standInFeature(std::move(name), type, std::move(shape), optional);
}

// Registers the kinds on every call, so callers need no setup before making a model.
ml::ModelPtr makeModel(const char* kind, ml::ModelDescription description, const json& hyperParameters) {
    registerStandInModelKinds();
    return makeRegisteredModel(kind, std::move(description), hyperParameters);
}

}  // namespace

ml::FeatureDescription standInFeature(std::string name, ml::DataType type, std::vector<std::int64_t> shape,
                                      bool optional) {
    ml::FeatureDescription f;
    f.name = std::move(name);
    f.dataType = type;
    f.shape = std::move(shape);
    f.optional = optional;
    return f;
}

// The kind must already be registered. The spec takes a copy of the description because the
// original is moved into the finished model afterwards.
ml::ModelPtr makeRegisteredModel(const char* kind, ml::ModelDescription description, const json& hyperParameters) {
    ml::ModelSpec spec;
    spec.description = description;
    spec.hyperParameters = hyperParameters;
    auto kernel = ml::ModelKindRegistry::shared().find(kind)(spec, ml::ModelConfiguration{});
    return std::make_shared<const ml::Model>(std::move(description), std::move(kernel));
}

// Mirrors decisionFromJson, so a key changed here must change there too. Absent lists are left
// out, which keeps them distinct from empty ones: an empty list still produces an output, of
// length 0.
json ScriptedDecision::toJson() const {
    json j{{"token", token}, {"probability", probabilityToJson(probability)}, {"duration", durationClass}};
    if (topKIds) j["topKIds"] = *topKIds;
    if (topKLogits) {
        // Starts as an explicit array so that an empty list is written as [] and not as null.
        json logits = json::array();
        for (float v : *topKLogits) logits.push_back(probabilityToJson(v));
        j["topKLogits"] = logits;
    }
    j["topKIdsType"] = topKIdsType;
    j["topKLogitsType"] = topKLogitsType;
    return j;
}

// Returns the script for chaining. Since the first match wins, a rule for frame 3 must be added
// before one that matches every frame.
JointScript& JointScript::on(std::optional<int> frame, std::optional<int> after,
                             std::vector<ScriptedDecision> decisions) {
    rules.push_back(Rule{frame, after, std::move(decisions)});
    return *this;
}

// The keys must match those the joint kernel's constructor reads. A rule without "frame" or
// "after" matches any value there. topKLength is left out because it affects only the model
// description.
json JointScript::toJson() const {
    json list = json::array();
    for (const Rule& r : rules) {
        json rule{{"decisions", json::array()}};
        if (r.frame) rule["frame"] = *r.frame;
        if (r.after) rule["after"] = *r.after;
        for (const ScriptedDecision& d : r.decisions) rule["decisions"].push_back(d.toJson());
        list.push_back(rule);
    }
    return json{{"encoderHiddenSize", encoderHiddenSize},
                {"verifyInputs", verifyInputs},
                {"trace", trace},
                {"default", fallback.toJson()},
                {"rules", list}};
}

json DecoderBehaviour::toJson() const {
    json j{{"channelsLast", channelsLast}, {"writeAllElements", writeAllElements}};
    if (omitOutputForToken) j["omitOutputForToken"] = *omitOutputForToken;
    return j;
}

// The factories parse the hyperparameters at once, so a malformed script throws while the model is
// being built.
void registerStandInModelKinds(ml::ModelKindRegistry& registry) {
    registry.add(kStandInDecoderKind, [](const ml::ModelSpec& spec, const ml::ModelConfiguration&) {
        return std::make_unique<StandInDecoderKernel>(spec.hyperParameters);
    });
    registry.add(kStandInJointKind, [](const ml::ModelSpec& spec, const ml::ModelConfiguration&) {
        return std::make_unique<StandInJointKernel>(spec.hyperParameters);
    });
}

// Swaps in an empty list under the lock, so evaluations still running are recorded for the next
// call.
std::vector<JointCall> takeJointTrace() {
    std::lock_guard lock(gTraceMutex);
    return std::exchange(gTrace, {});
}

// Neither count is ever reset; take the difference of two readings to measure one run.
std::int64_t jointEvaluationCount() { return gJointEvaluations.load(); }
std::int64_t decoderRunCount() { return gDecoderRuns.load(); }

// A dimension of -1 accepts any size, here the leading one of the state arrays. "target_length" is
// declared for the contract, but the kernel does not read it.
ml::ModelDescription standInDecoderDescription(const DecoderBehaviour& behaviour) {
    ml::ModelDescription d;
    d.kind = kStandInDecoderKind;
    d.inputs = {feature("targets", ml::DataType::int32, {1, 1}), feature("target_length", ml::DataType::int32, {1}),
                feature("h_in", ml::DataType::float32, {-1, 1, kDecoderHidden}),
                feature("c_in", ml::DataType::float32, {-1, 1, kDecoderHidden})};
    const std::vector<std::int64_t> outShape =
        behaviour.channelsLast ? std::vector<std::int64_t>{1, 1, kDecoderHidden}
                               : std::vector<std::int64_t>{1, kDecoderHidden, 1};
    d.outputs = {feature("decoder", ml::DataType::float32, outShape, behaviour.omitOutputForToken.has_value()),
                 feature("h_out", ml::DataType::float32, {-1, 1, kDecoderHidden}),
                 feature("c_out", ml::DataType::float32, {-1, 1, kDecoderHidden})};
    return d;
}

// Without topKLength the lists have open length -1, so decisions may carry lists of different
// sizes. They are optional because a decision may have none.
ml::ModelDescription standInJointDescription(int encoderHiddenSize, std::optional<int> topKLength) {
    const std::int64_t k = topKLength.value_or(-1);
    ml::ModelDescription d;
    d.kind = kStandInJointKind;
    d.inputs = {feature("encoder_step", ml::DataType::float32, {1, encoderHiddenSize, 1}),
                feature("decoder_step", ml::DataType::float32, {1, kDecoderHidden, 1})};
    d.outputs = {feature("token_id", ml::DataType::int32, {1, 1, 1}),
                 feature("token_prob", ml::DataType::float32, {1, 1, 1}),
                 feature("duration", ml::DataType::int32, {1, 1, 1}),
                 feature("top_k_ids", ml::DataType::int32, {k}, true),
                 feature("top_k_logits", ml::DataType::float32, {k}, true)};
    return d;
}

ml::ModelPtr makeStandInDecoder(const DecoderBehaviour& behaviour) {
    return makeModel(kStandInDecoderKind, standInDecoderDescription(behaviour), behaviour.toJson());
}

ml::ModelPtr makeStandInJoint(const JointScript& script) {
    return makeModel(kStandInJointKind, standInJointDescription(script.encoderHiddenSize, script.topKLength),
                     script.toJson());
}

ml::MultiArrayPtr makeFrameIndexedEncoderOutput(int frames, int hidden, bool timeMajor) {
    auto array = timeMajor ? ml::MultiArray::make({1, frames, hidden}, ml::DataType::float32)
                           : ml::MultiArray::make({1, hidden, frames}, ml::DataType::float32);
    float* data = array->data<float>();
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t h = 0; h < hidden; ++h) {
            // Both layouts store the same value and differ only in its place. With hidden 1024 and
            // 188 frames, element (2, 5) is 2053, at offset 2053 when time-major and 5 × 188 + 2 =
            // 942 otherwise.
            const std::int64_t offset = timeMajor ? t * hidden + h : h * frames + t;
            data[offset] = static_cast<float>(t * hidden + h);
        }
    }
    return array;
}

}  // namespace tessarine::testing
