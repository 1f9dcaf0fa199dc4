#pragma once

#include <optional>
#include <stop_token>

#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "asr/Vocabulary.h"
#include "asr/decoder/TdtHypothesis.h"
#include "runtime/Model.h"
#include "shared/AppLogger.h"
#include "store/AsrModelVersion.h"

namespace tessarine {

/// The manager's configuration adapted to a model version: the version's blank
/// id and encoder width replace the configured ones when they differ (the
/// record is rebuilt, so the worker-count clamp applies again).
ASRConfig decoderConfiguration(const ASRConfig& config, AsrModelVersion version);

/// Everything one window's decoding needs besides the encoder output.
struct WindowDecodeArguments {
    int encoderSequenceLength = 0;
    int actualAudioFrames = 0;
    int contextFrameAdjustment = 0;
    bool isLastChunk = true;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
};

/// Decodes one window with the decoder of the model version: TdtDecoderV2 for
/// v2 and tdtCtc110m (a language hint is ignored with a debug line), TdtDecoderV3
/// with the vocabulary and every argument for v3, TdtDecoderV3 without language,
/// vocabulary, emission threshold or start override for tdtJa. ctcZhCn fails
/// with ASRError(processingFailed); decoder errors pass through.
TdtHypothesis decodeWindow(const ASRConfig& config, AsrModelVersion version, const Vocabulary& vocabulary,
                           const AppLogger& logger, const ml::MultiArrayPtr& encoderOutput,
                           const ml::Model& decoderModel, const ml::Model& jointModel, TdtDecoderState& decoderState,
                           const WindowDecodeArguments& arguments, std::stop_token stop);

}  // namespace tessarine
