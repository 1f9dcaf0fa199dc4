/*
 * Drives two networks one step at a time through reused inputs, options and output providers.
 * runDecoder feeds one token plus the recurrent state and has the model write the new state over
 * the old; normalizeDecoderProjection can then bring its "decoder" output to one fixed layout. On
 * the joint side, prepareJointOutputs settles the top-K outputs once, after which runJointPrepared
 * copies a frame in, predicts, and has readJointDecision check and unpack the result. The
 * providers are shared between steps, so whatever is read from them must be used before the next
 * run of the same network.
 */
#include "asr/decoder/TdtModelInference.h"

#include <algorithm>
#include <array>
#include <new>
#include <cmath>
#include <limits>
#include <string>

#include "asr/ASRError.h"
#include "asr/decoder/StridedCopy.h"
#include "shared/ANEMemoryUtils.h"
#include "shared/ASRConstants.h"

namespace tessarine {

namespace {

// Used both to recognise which axis of a projection is the hidden one and as the number of floats
// copied from it.
constexpr std::int64_t kDecoderHidden = ASRConstants::decoderHiddenSize;

/// Installs `array` as the backing of `name`; replaces an existing entry in
/// place, so after the first step no map node is created.
void setBacking(ml::PredictionOptions& options, std::string_view name, const ml::MultiArrayPtr& array) {
    auto it = options.outputBackings.find(name);
    if (it != options.outputBackings.end()) {
        it->second = array;
    } else {
        options.outputBackings.emplace(std::string(name), array);
    }
}

// Options outlive a call, so a backing that is no longer wanted has to be erased or the next
// prediction would still be handed it.
void removeBacking(ml::PredictionOptions& options, std::string_view name) {
    auto it = options.outputBackings.find(name);
    if (it != options.outputBackings.end()) options.outputBackings.erase(it);
}

/// Clears an output entry so that a value left by the previous prediction can
/// never pass for one the model did not produce this time.
void clearOutput(ml::DictionaryFeatureProvider& provider, std::string_view name) {
    provider.set(name, ml::FeatureValue(ml::MultiArrayPtr{}));
}

// Casting a double outside the int32 range is undefined behaviour, so the limits are handled
// first: 3e9 becomes 2147483647 and NaN becomes 0. Values in range are truncated towards zero, so
// 2.9 gives 2 and -2.9 gives -2.
std::int32_t saturatingInt32(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

/// Element 0 as a signed 32-bit integer (int32 arrays are read as they are).
std::int32_t firstInt32(const ml::MultiArray& array) {
    if (array.dataType() == ml::DataType::int32) return array.data<std::int32_t>()[0];
    return saturatingInt32(array.value(0));
}

// NaN and infinity pass through unchanged; confidenceFromProbability is what maps them to 0.
float firstFloat(const ml::MultiArray& array) {
    if (array.dataType() == ml::DataType::float32) return array.data<float>()[0];
    return static_cast<float>(array.value(0));
}

// Used for error text only: {1, 640, 1} gives "1x640x1", and an empty shape gives an empty string.
std::string joinedShape(const std::vector<std::int64_t>& shape) {
    std::string s;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) s += "x";
        s += std::to_string(shape[k]);
    }
    return s;
}

}  // namespace

// Although `state` is const, the arrays it points to are overwritten by the prediction. The
// returned `output` refers to decoderOutputs_, so a second run also changes what an earlier
// DecoderRun shows.
TdtModelInference::DecoderRun TdtModelInference::runDecoder(int token, const TdtDecoderState& state,
                                                            const ml::Model& model,
                                                            const ml::MultiArrayPtr& targetArray,
                                                            const ml::MultiArrayPtr& targetLengthArray,
                                                            const ml::MultiArrayPtr& decoderOutputBacking) {
    // Checked before anything is written, so a state without arrays leaves `targetArray` and the
    // options as they were.
    if (!state.hiddenState || !state.cellState) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    targetArray->data<std::int32_t>()[0] = token;

    decoderInputs_.set("targets", ml::FeatureValue(targetArray));
    decoderInputs_.set("target_length", ml::FeatureValue(targetLengthArray));
    decoderInputs_.set("h_in", ml::FeatureValue(state.hiddenState));
    decoderInputs_.set("c_in", ml::FeatureValue(state.cellState));

    // The arrays given as "h_in" and "c_in" also receive "h_out" and "c_out", which carries the
    // memory to the next step without a copy. To keep the old state, a caller must copy its arrays
    // before this call.
    setBacking(decoderOptions_, "h_out", state.hiddenState);
    setBacking(decoderOptions_, "c_out", state.cellState);
    // Without the else branch, a call that passes no backing would still write into the array of
    // an earlier call.
    if (decoderOutputBacking) {
        setBacking(decoderOptions_, "decoder", decoderOutputBacking);
    } else {
        removeBacking(decoderOptions_, "decoder");
    }

    clearOutput(decoderOutputs_, "decoder");
    clearOutput(decoderOutputs_, "h_out");
    clearOutput(decoderOutputs_, "c_out");
    model.prediction(decoderInputs_, decoderOptions_, decoderOutputs_);

    // Only this copy of the record is updated; the caller has to adopt the returned state for the
    // next step to see its new fields.
    TdtDecoderState updated = state;
    updated.update(decoderOutputs_);
    return DecoderRun{decoderOutputs_, std::move(updated)};
}

void TdtModelInference::prepareJointOutputs(const ml::Model& jointModel, bool needsTopK) {
    static constexpr std::array<std::string_view, 2> kTopK{"top_k_ids", "top_k_logits"};
    // Both names first lose any backing and any omission from an earlier call, so one object can
    // switch between runs with and without top-K.
    for (std::string_view name : kTopK) {
        removeBacking(jointOptions_, name);
        if (auto it = jointOptions_.omittedOutputs.find(name); it != jointOptions_.omittedOutputs.end()) {
            jointOptions_.omittedOutputs.erase(it);
        }
        if (!needsTopK) {
            jointOptions_.omittedOutputs.emplace(name);
            continue;
        }
        // An undeclared output, one that is not an array, or one with a negative dimension such as
        // [1, -1] is neither backed nor omitted. If the joint then yields no such output,
        // readJointDecision sees it as absent.
        const ml::FeatureDescription* declared = jointModel.modelDescription().output(name);
        if (declared == nullptr || declared->type != ml::FeatureType::multiArray ||
            std::any_of(declared->shape.begin(), declared->shape.end(), [](std::int64_t d) { return d < 0; })) {
            continue;  // a length only the model knows: it allocates the list itself
        }
        // Running out of memory is reported as the same error type that runDecoder uses for
        // missing state arrays; other exceptions are not caught here.
        try {
            setBacking(jointOptions_, name, ml::MultiArray::make(declared->shape, declared->dataType));
        } catch (const std::bad_alloc&) {
            throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        }
    }
}

// `encoderDestPtr` must point into the array that `inputProvider` serves, because the copied frame
// reaches the model by no other route. Only the encoder frame is refreshed here, so the provider's
// other inputs must already hold the values for this step.
void TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                         const ml::Model& model, float* encoderDestPtr,
                                         std::int64_t encoderDestStride,
                                         const ReusableJointInputProvider& inputProvider,
                                         const ml::MultiArrayPtr& tokenIdBacking,
                                         const ml::MultiArrayPtr& tokenProbBacking,
                                         const ml::MultiArrayPtr& durationBacking, bool needsTopK,
                                         TdtJointDecision& decision) {
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);

    // The top-K backings are not touched here; they stay as prepareJointOutputs left them for all
    // following steps.
    setBacking(jointOptions_, "token_id", tokenIdBacking);
    setBacking(jointOptions_, "token_prob", tokenProbBacking);
    setBacking(jointOptions_, "duration", durationBacking);

    clearOutput(jointOutputs_, "token_id");
    clearOutput(jointOutputs_, "token_prob");
    clearOutput(jointOutputs_, "duration");
    // Cleared whether or not top-K is wanted, so a joint that yields neither list reads as an
    // absent pair and not as the previous step's candidates.
    clearOutput(jointOutputs_, "top_k_ids");
    clearOutput(jointOutputs_, "top_k_logits");
    model.prediction(inputProvider, jointOptions_, jointOutputs_);
    readJointDecision(jointOutputs_, needsTopK, decision);
}

// Starts from an empty decision each time, so any top-K vectors are allocated anew; a loop does
// better with the overload that takes `decision`.
TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const ml::Model& model, float* encoderDestPtr,
                                                     std::int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const ml::MultiArrayPtr& tokenIdBacking,
                                                     const ml::MultiArrayPtr& tokenProbBacking,
                                                     const ml::MultiArrayPtr& durationBacking, bool needsTopK) {
    TdtJointDecision decision;
    runJointPrepared(encoderFrames, timeIndex, model, encoderDestPtr, encoderDestStride, inputProvider,
                     tokenIdBacking, tokenProbBacking, durationBacking, needsTopK, decision);
    return decision;
}

// Token, probability and duration are stored before the top-K outputs are checked. If one of those
// checks throws, `decision` mixes new scalars with older candidates, so use it only after a normal
// return.
void TdtModelInference::readJointDecision(const ml::FeatureProvider& output, bool needsTopK,
                                          TdtJointDecision& decision) {
    const ml::MultiArrayPtr tokenId = output.multiArray("token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    const ml::MultiArrayPtr tokenProb = output.multiArray("token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const ml::MultiArrayPtr duration = output.multiArray("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // Only the element count matters, so [1] and [1, 1, 1] both pass; the reads below then look at
    // element 0 alone.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    decision.token = firstInt32(*tokenId);
    decision.probability = firstFloat(*tokenProb);
    decision.durationBin = firstInt32(*duration);

    // A reused decision may still hold candidates from an earlier step, so they are dropped and
    // not just ignored.
    if (!needsTopK) {
        decision.topKIds.reset();
        decision.topKLogits.reset();
        return;
    }
    const ml::MultiArrayPtr ids = output.multiArray("top_k_ids");
    if (ids && ids->dataType() != ml::DataType::int32) {
        throw ASRError::processingFailed("Expected Int32 for top_k_ids, got " +
                                         std::to_string(ml::rawValue(ids->dataType())));
    }
    const ml::MultiArrayPtr logits = output.multiArray("top_k_logits");
    if (logits && logits->dataType() != ml::DataType::float32) {
        throw ASRError::processingFailed("Expected Float32 for top_k_logits, got " +
                                         std::to_string(ml::rawValue(logits->dataType())));
    }
    // True when exactly one of the two is present. Ids without logits could not be ranked, and
    // logits without ids would name no token.
    if (static_cast<bool>(ids) != static_cast<bool>(logits)) {
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    // Both absent is valid: the decision then carries no candidates, and
    // TokenLanguageFilter::preferScript leaves the token alone.
    if (!ids) {
        decision.topKIds.reset();
        decision.topKLogits.reset();
        return;
    }
    if (ids->count() != logits->count()) {
        throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->count()) +
                                         " vs " + std::to_string(logits->count()));
    }
    // Reuse the decision's storage from the previous step.
    if (!decision.topKIds) decision.topKIds.emplace();
    if (!decision.topKLogits) decision.topKLogits.emplace();
    const auto n = static_cast<std::size_t>(ids->count());
    // Resizing keeps the capacity gained in earlier steps. A count of 0 leaves vectors that are
    // present but empty, which preferScript also treats as nothing to choose from.
    decision.topKIds->resize(n);
    decision.topKLogits->resize(n);
    const auto* idData = ids->data<std::int32_t>();
    const auto* logitData = logits->data<float>();
    // Elements need not be adjacent in memory, so each linear index is turned into a storage
    // offset, separately for the two arrays because their strides may differ.
    for (std::size_t i = 0; i < n; ++i) {
        (*decision.topKIds)[i] = idData[ids->offsetOfLinearIndex(static_cast<std::int64_t>(i))];
        (*decision.topKLogits)[i] = logitData[logits->offsetOfLinearIndex(static_cast<std::int64_t>(i))];
    }
}

ml::MultiArrayPtr TdtModelInference::normalizeDecoderProjection(const ml::MultiArray& projection,
                                                                ml::MultiArrayPtr destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + ml::MultiArray::shapeString(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != ml::DataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(ml::dataTypeName(projection.dataType())));
    }
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // [1, 1, 640] gives hidden axis 2 and time axis 1, while [1, 640, 1] gives 1 and 2. The last
    // axis is tried first, so [1, 640, 640] counts as hidden-last and is then refused for its time
    // axis of 640.
    if (shape[2] == kDecoderHidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kDecoderHidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                         ml::MultiArray::shapeString(shape));
    }
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                         ml::MultiArray::shapeString(shape));
    }
    static constexpr std::array<std::int64_t, 3> kStepShape{1, kDecoderHidden, 1};
    // A supplied destination must match in type, rank and every dimension. This is settled before
    // the copy, so an unsuitable array is never written to.
    if (!destination) {
        destination = ANEMemoryUtils::createAlignedArray(kStepShape, ml::DataType::float32, true);
    } else if (destination->dataType() != ml::DataType::float32 ||
               !std::equal(destination->shape().begin(), destination->shape().end(), kStepShape.begin(),
                           kStepShape.end())) {
        throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joinedShape(destination->shape()));
    }
    // The source stride follows whichever axis was found to be hidden, while the destination's
    // hidden axis is fixed at 1. Swapping these would read or write the wrong elements once an
    // array has padding.
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    const std::int64_t destinationStride = destination->strides()[1];
    // Both strides are checked before copying, so a refused one leaves the destination's contents
    // unchanged.
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    if (!fitsInt32(destinationStride)) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }
    copyStridedFloats(kDecoderHidden, projection.data<float>(), sourceStride, destination->data<float>(),
                      destinationStride);
    return destination;
}

}  // namespace tessarine
