#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/Model.h"
#include "runtime/ModelKind.h"

/// Stand-in decoder and joint models for driving the transducer decoder's rules
/// in tests and benchmarks. They honour the real networks' feature contract
/// (names, shapes, types, output backings) but compute nothing: the decoder's
/// output encodes the token it was fed, and the joint replays a script of
/// decisions keyed by the encoder frame and that token.
///
/// Thread safety: the kernels may predict concurrently (rule hit counters are
/// atomic, the trace is locked), but concurrent callers then share one replay
/// order; the counters and the trace are process-wide.
namespace tessarine::testing {

inline constexpr const char* kStandInDecoderKind = "stand-in-decoder";
inline constexpr const char* kStandInJointKind = "stand-in-joint";

/// Adds both kinds to `registry` (again harmlessly).
void registerStandInModelKinds(ml::ModelKindRegistry& registry = ml::ModelKindRegistry::shared());

/// One scripted joint decision. `probability` may be NaN or infinite. The top-K
/// lists are written as "top_k_ids"/"top_k_logits" when present and the
/// prediction does not omit both, with the given element types (to provoke
/// type errors).
struct ScriptedDecision {
    int token = 0;
    float probability = 1.0f;
    int durationClass = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
    std::string topKIdsType = "int32";
    std::string topKLogitsType = "float32";

    nlohmann::json toJson() const;
};

/// The joint's script. A rule applies when its frame (if given) equals the
/// evaluated encoder frame and its `after` token (if given) equals the token the
/// decoder output encodes; the first applicable rule wins, else `fallback`.
/// A rule's decisions are replayed in order on its successive hits; the last
/// one repeats.
struct JointScript {
    struct Rule {
        std::optional<int> frame;
        std::optional<int> after;
        std::vector<ScriptedDecision> decisions;
    };

    int encoderHiddenSize = 1024;
    /// Declares "top_k_ids"/"top_k_logits" with this fixed length (as a real
    /// joint with top-K does) instead of any length; the decisions' lists must
    /// then have it.
    std::optional<int> topKLength;
    /// Check that the inputs are an intact encoder frame and decoder output
    /// (catches wrong axes and strides in the copies); off in benchmarks.
    bool verifyInputs = true;
    /// Record every evaluation (see takeJointTrace).
    bool trace = false;
    /// Applies when no rule does: a blank (8192) with duration class 1.
    ScriptedDecision fallback{8192, 1.0f, 1};
    std::vector<Rule> rules;

    JointScript& on(std::optional<int> frame, std::optional<int> after, std::vector<ScriptedDecision> decisions);
    nlohmann::json toJson() const;
};

/// How the stand-in decoder presents its output.
struct DecoderBehaviour {
    /// "decoder" as [1, 1, 640] instead of [1, 640, 1].
    bool channelsLast = false;
    /// Feeding this token produces no "decoder" output (declared optional then).
    std::optional<int> omitOutputForToken;
    /// Write every element of the outputs (off in benchmarks: element 0 only).
    bool writeAllElements = true;

    nlohmann::json toJson() const;
};

/// One recorded joint evaluation: the encoder frame and the fed token it saw.
struct JointCall {
    int frame = 0;
    int after = 0;
    bool operator==(const JointCall&) const = default;
};

/// Returns and clears the evaluations recorded by joints whose script has `trace`.
std::vector<JointCall> takeJointTrace();

/// Number of predictions made by all stand-in joints / decoders so far.
std::int64_t jointEvaluationCount();
std::int64_t decoderRunCount();

/// The feature descriptions the stand-ins declare (those of the real networks).
ml::ModelDescription standInDecoderDescription(const DecoderBehaviour& behaviour);
ml::ModelDescription standInJointDescription(int encoderHiddenSize, std::optional<int> topKLength = std::nullopt);

/// Models of the stand-in kinds, built through the kind registry as loading a
/// compiled-model directory would.
ml::ModelPtr makeStandInDecoder(const DecoderBehaviour& behaviour = {});
ml::ModelPtr makeStandInJoint(const JointScript& script);

/// A feature description, for the descriptions of stand-in kinds.
ml::FeatureDescription standInFeature(std::string name, ml::DataType type, std::vector<std::int64_t> shape,
                                      bool optional = false);

/// A model of `kind` (already in the shared registry) built through its factory,
/// as loading a compiled-model directory would.
ml::ModelPtr makeRegisteredModel(const char* kind, ml::ModelDescription description,
                                 const nlohmann::json& hyperParameters);

/// A float32 encoder output of `frames` frames whose element (t, h) holds
/// t × hidden + h, shaped [1, hidden, frames] or, with `timeMajor`, [1, frames, hidden].
ml::MultiArrayPtr makeFrameIndexedEncoderOutput(int frames, int hidden, bool timeMajor);

}  // namespace tessarine::testing
