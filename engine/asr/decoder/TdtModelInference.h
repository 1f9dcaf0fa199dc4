#pragma once

#include <cstdint>

#include "asr/decoder/EncoderFrameView.h"
#include "asr/decoder/ReusableJointInputProvider.h"
#include "asr/decoder/TdtDecoderState.h"
#include "asr/decoder/TdtJointDecision.h"
#include "runtime/ComputeUnits.h"
#include "runtime/FeatureProvider.h"
#include "runtime/Model.h"

namespace tessarine {

/// Runs the prediction network and the joint network for the decoder, one step
/// at a time, without allocating per step: the inputs, the output providers and
/// the prediction options are reused, and every array output the decoder reads
/// per step is written into an output backing.
///
/// The options start with no output backings; each call installs the backings
/// for its model (one options object per model, so switching models does not
/// rebuild a map).
///
/// Thread safety: not thread-safe; it holds per-call scratch. One decoder call
/// owns one instance.
class TdtModelInference {
public:
    /// The outcome of a decoder run. `output` is this object's reusable provider:
    /// valid until the next runDecoder.
    struct DecoderRun {
        const ml::DictionaryFeatureProvider& output;
        TdtDecoderState state;
    };

    /// Writes `token` into element 0 of the [1, 1] int32 `targetArray`, feeds
    /// "targets", "target_length" (the [1] int32 array holding 1), "h_in" and
    /// "c_in" (the state's arrays), backs "h_out" and "c_out" with the state's
    /// arrays (and "decoder" with `decoderOutputBacking` when given), and runs
    /// `model`. Returns its outputs and a copy of `state` updated from them.
    /// Throws ANEMemoryError when the state has no arrays; runtime errors
    /// (ModelError) pass through unchanged.
    DecoderRun runDecoder(int token, const TdtDecoderState& state, const ml::Model& model,
                          const ml::MultiArrayPtr& targetArray, const ml::MultiArrayPtr& targetLengthArray,
                          const ml::MultiArrayPtr& decoderOutputBacking = nullptr);

    /// Prepares the joint's top-K outputs for the steps that follow. With
    /// `needsTopK` (a language hint), "top_k_ids" and "top_k_logits" are backed
    /// by arrays allocated here when the joint declares them with a fixed
    /// shape, so steps write into them instead of allocating; without, both are
    /// omitted, so the joint does not compute them. Call once per decoder call,
    /// before the first step. Throws ANEMemoryError when the backings cannot be
    /// allocated.
    void prepareJointOutputs(const ml::Model& jointModel, bool needsTopK);

    /// Copies encoder frame `timeIndex` to `encoderDestPtr` (element stride
    /// `encoderDestStride`, the "encoder_step" array's stride along axis 1),
    /// backs "token_id", "token_prob" and "duration" with the three arrays, runs
    /// the joint `model` on `inputProvider` and reads its decision into
    /// `decision` (reusing its top-K storage). Throws ASRError processingFailed
    /// for bad frames or outputs; runtime errors pass through unchanged.
    void runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex, const ml::Model& model,
                          float* encoderDestPtr, std::int64_t encoderDestStride,
                          const ReusableJointInputProvider& inputProvider, const ml::MultiArrayPtr& tokenIdBacking,
                          const ml::MultiArrayPtr& tokenProbBacking, const ml::MultiArrayPtr& durationBacking,
                          bool needsTopK, TdtJointDecision& decision);

    /// The same, returning a new decision.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const ml::Model& model, float* encoderDestPtr, std::int64_t encoderDestStride,
                                      const ReusableJointInputProvider& inputProvider,
                                      const ml::MultiArrayPtr& tokenIdBacking,
                                      const ml::MultiArrayPtr& tokenProbBacking,
                                      const ml::MultiArrayPtr& durationBacking, bool needsTopK);

    /// Copies a "decoder" output (float32, rank 3, batch 1, one axis 640 and the
    /// other 1) into `destination`, a float32 [1, 640, 1] array; a zero-filled
    /// aligned one is created when none is given. Returns the destination.
    /// Throws ASRError processingFailed for any other shape, type or stride.
    static ml::MultiArrayPtr normalizeDecoderProjection(const ml::MultiArray& projection,
                                                        ml::MultiArrayPtr destination = nullptr);

    /// Reads a joint decision from the joint's outputs: "token_id", "token_prob"
    /// and "duration" (one element each) and, when `needsTopK`, the optional pair
    /// "top_k_ids" (int32) / "top_k_logits" (float32). Throws ASRError
    /// processingFailed for a missing, mis-shaped, mistyped or unpaired output.
    static void readJointDecision(const ml::FeatureProvider& output, bool needsTopK, TdtJointDecision& decision);

private:
    ml::PredictionOptions decoderOptions_;
    ml::PredictionOptions jointOptions_;
    ml::DictionaryFeatureProvider decoderInputs_;
    ml::DictionaryFeatureProvider decoderOutputs_;
    ml::DictionaryFeatureProvider jointOutputs_;
};

}  // namespace tessarine
