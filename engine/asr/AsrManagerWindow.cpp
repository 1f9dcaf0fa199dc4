// One model window: preprocessor, encoder and decoder.
#include <algorithm>
#include <cmath>

#include "asr/ASRError.h"
#include "asr/AsrManager.h"
#include "asr/EncoderInput.h"
#include "shared/ASRConstants.h"
#include "shared/MLArrayCache.h"

namespace tessarine {

namespace {

// Cancellation is polled between stages; a prediction already running is not interrupted by this
// check.
void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

/// Hands an array from the shared cache back to it when the scope ends.
class CachedArray {
public:
    // Copying is deleted because two owners would return the same array to the cache twice.
    explicit CachedArray(ml::MultiArrayPtr array) : array_(std::move(array)) {}
    ~CachedArray() { sharedMLArrayCache().returnArray(array_); }
    CachedArray(const CachedArray&) = delete;
    CachedArray& operator=(const CachedArray&) = delete;
    const ml::MultiArrayPtr& get() const noexcept { return array_; }

private:
    ml::MultiArrayPtr array_;
};

// Scans contiguous float32 data directly and reads any other type or layout element by element
// through value(). An empty array counts as finite.
bool hasOnlyFiniteValues(const ml::MultiArray& array) {
    if (array.dataType() == ml::DataType::float32 && array.isContiguous()) {
        const float* values = array.data<float>();
        return std::all_of(values, values + array.count(), [](float x) { return std::isfinite(x); });
    }
    for (std::int64_t i = 0; i < array.count(); ++i) {
        if (!std::isfinite(array.value(i))) return false;
    }
    return true;
}

}  // namespace

// Packs the loose parameters into WindowDecodeArguments and takes the lock, so a thread that
// already holds mutex_ must not call it. The window size equals the input size, so no zeros are
// added.
WindowResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> paddedSamples, std::optional<int> validLength, std::optional<int> audioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language, std::optional<int> emitTokensAfterGlobalFrame,
    std::optional<int> initialTimeIndexOverride, std::stop_token stop) {
    WindowDecodeArguments arguments;
    arguments.contextFrameAdjustment = contextFrameAdjustment;
    arguments.isLastChunk = isLastChunk;
    arguments.globalFrameOffset = globalFrameOffset;
    arguments.language = language;
    arguments.emitTokensAfterGlobalFrame = emitTokensAfterGlobalFrame;
    arguments.initialTimeIndexOverride = initialTimeIndexOverride;
    return runWindowLocked(paddedSamples, static_cast<std::int64_t>(paddedSamples.size()), validLength, audioFrames,
                           decoderState, arguments, stop);
}

// For workers whose manager is not already locked; calling it under mutex_ would lock a
// non-recursive mutex twice.
WindowResult AsrManager::runWindowLocked(std::span<const float> samples, std::int64_t windowSamples,
                                         std::optional<int> validLength, std::optional<int> audioFrames,
                                         TdtDecoderState& decoderState, const WindowDecodeArguments& decodeArguments,
                                         const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    return runWindow(samples, windowSamples, validLength, audioFrames, decoderState, decodeArguments, stop);
}

WindowResult AsrManager::runWindow(std::span<const float> samples, std::int64_t windowSamples,
                                   std::optional<int> validLength, std::optional<int> audioFrames,
                                   TdtDecoderState& decoderState, const WindowDecodeArguments& decodeArguments,
                                   const std::stop_token& stop) {
    // The window is never smaller than the samples, which keeps the copy below in bounds: 300
    // samples with windowSamples 200 give an array of 300.
    const std::int64_t n = std::max<std::int64_t>(windowSamples, static_cast<std::int64_t>(samples.size()));
    const std::vector<std::int64_t> shape{1, n};
    // Pooled arrays are all zero, so the samples followed by zeros make the window.
    const CachedArray audio(sharedMLArrayCache().getArray(shape, ml::DataType::float32));
    std::copy(samples.begin(), samples.end(), audio.get()->data<float>());

    // Without validLength the whole window counts as audio, padding included: 100000 samples in a
    // 240000 window would be announced as 240000.
    const int length = validLength.value_or(static_cast<int>(n));
    const ml::MultiArrayPtr audioLength = ml::MultiArray::make({1}, ml::DataType::int32);
    audioLength->data<std::int32_t>()[0] = length;
    const ml::DictionaryFeatureProvider input({{"audio_signal", audio.get()}, {"audio_length", audioLength}});

    // Callers that come through runWindowLocked have made no availability check, so the models are
    // tested here before use.
    if (!preprocessorModel_) throw ASRError::notInitialized();
    throwIfCancelled(stop);
    // stageOutput holds the result of the last network run. With no encoder model, the
    // preprocessor's own output must supply "encoder" and "encoder_length" below.
    std::shared_ptr<const ml::FeatureProvider> stageOutput = preprocessorModel_->prediction(input, predictionOptions_);
    if (encoderModel_) {
        // The encoder input is built from the preprocessor's output and the original audio
        // features, so input has to stay alive until here.
        const std::shared_ptr<const ml::FeatureProvider> encoderInput =
            makeEncoderInput(*encoderModel_, stageOutput, input);
        // Checked again because a stop may have arrived while the preprocessor ran.
        throwIfCancelled(stop);
        stageOutput = encoderModel_->prediction(*encoderInput, predictionOptions_);
    }

    const ml::MultiArrayPtr encoder = stageOutput->multiArray("encoder");
    if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
    const ml::MultiArrayPtr encoderLengthArray = stageOutput->multiArray("encoder_length");
    // An empty length array has no element 0 to read.
    if (!encoderLengthArray || encoderLengthArray->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const auto encoderLength = static_cast<int>(encoderLengthArray->value(0));
    // Finite audio through finite weights gives finite features; anything else
    // is a broken network, which must fail rather than decode into invented text.
    if (!hasOnlyFiniteValues(*encoder)) throw ASRError::processingFailed("Encoder output holds non-finite values");

    // Needed before the dereferences below; the decoder and joint play no part in the earlier
    // stages.
    if (!asrModels_ || !decoderModel_ || !jointModel_) throw ASRError::notInitialized();
    // The caller's arguments are const, and these two fields are only known now, so a copy is
    // completed; values the caller put in them are overwritten.
    WindowDecodeArguments arguments = decodeArguments;
    arguments.encoderSequenceLength = encoderLength;
    // An explicit audioFrames wins. Otherwise the count comes from the valid length, not the
    // window size, so padding beyond that length adds no frames to decode.
    arguments.actualAudioFrames = audioFrames.value_or(ASRConstants::calculateEncoderFrames(length));
    // This local owner keeps the vocabulary alive until decodeWindow returns, even if assembler_
    // is replaced.
    const std::shared_ptr<const TranscriptAssembler> assembler = assembler_;
    TdtHypothesis hypothesis = decodeWindow(config_, asrModels_->version, assembler->vocabulary(), logger_, encoder,
                                            *decoderModel_, *jointModel_, decoderState, arguments, stop);
    return {std::move(hypothesis), encoderLength};
}

}  // namespace tessarine
