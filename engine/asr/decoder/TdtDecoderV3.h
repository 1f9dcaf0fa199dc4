#pragma once

#include <optional>
#include <stop_token>

#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "asr/Vocabulary.h"
#include "asr/decoder/TdtDecoderState.h"
#include "asr/decoder/TdtHypothesis.h"
#include "asr/decoder/TdtModelInference.h"
#include "runtime/Model.h"
#include "shared/AppLogger.h"

namespace tessarine {

/// Greedy token-and-duration transducer decoding of one encoder window.
///
/// At every step the joint model's best token is taken: a blank moves the time
/// index on without emitting, a non-blank token is recorded (with its global
/// frame, duration and confidence) and fed back into the prediction network,
/// and the predicted duration says how many frames to jump. The prediction
/// network's memory survives between calls in the caller's TdtDecoderState.
///
/// Thread safety: a decoder object serves one call at a time (it holds per-call
/// scratch); create one per window. The models may be shared with other threads.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    /// Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of
    /// `encoderOutput` (float32 [1, H, T] or [1, T, H], H = encoderHiddenSize).
    ///
    /// The start is `initialTimeIndexOverride` when given; otherwise
    /// `contextFrameAdjustment`, or, when the state carries a `timeJump`,
    /// max(0, timeJump + contextFrameAdjustment) (frame 25 when both are 0).
    /// Frames are reported as window frame + `globalFrameOffset`; tokens whose
    /// global frame is below `emitTokensAfterGlobalFrame` are decoded but not
    /// recorded. With `isLastChunk` the last frames are re-examined once the
    /// main loop ends and the state's `timeJump` is cleared; otherwise it is set
    /// to how far the loop ran past the window. `language` and `vocabulary`
    /// (not owned, may be null) steer tokens to the language's script.
    ///
    /// Writes `decoderState` only at the end of a successful call (its arrays are
    /// updated in place as the decoder runs, and its `predictorOutput` is kept
    /// current while the call runs, so a failed call may leave those newer).
    /// Fewer than 2 frames, or a start at or past the window's end, return an
    /// empty hypothesis and leave the state untouched.
    ///
    /// Throws ASRError processingFailed for bad shapes, types, strides, duration
    /// classes or missing model outputs; ModelError and ANEMemoryError pass
    /// through unchanged; CancellationError once `stopToken` is triggered
    /// (checked once per step, per blank step and per end-of-audio step).
    TdtHypothesis decodeWithTimings(const ml::MultiArrayPtr& encoderOutput, int encoderSequenceLength,
                                    int actualAudioFrames, const ml::Model& decoderModel,
                                    const ml::Model& jointModel, TdtDecoderState& decoderState,
                                    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                    std::optional<Language> language, const Vocabulary* vocabulary,
                                    std::optional<int> emitTokensAfterGlobalFrame,
                                    std::optional<int> initialTimeIndexOverride, std::stop_token stopToken);

    const ASRConfig& config() const noexcept { return config_; }

private:
    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference inference_;
};

}  // namespace tessarine
