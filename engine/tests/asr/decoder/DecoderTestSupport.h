#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "asr/ASRError.h"
#include "asr/decoder/TdtDecoderV3.h"
#include "testing/StandInModels.h"

namespace tessarine::decodertest {

// Must equal the default TdtConfig blankId. Under TdtDecoderV2, whose blank is 1024, this id is an
// ordinary token, so blank() does not script a blank there.
inline constexpr int kBlank = 8192;
/// A small encoder width keeps the stand-in inputs cheap; layout tests use 1024.
inline constexpr int kHidden = 16;

using testing::ScriptedDecision;

// The duration class picks an entry of durationBins. With the default bins 0 to 4 the class and
// the number of frames are the same number.
inline ScriptedDecision token(int id, int durationClass = 1, float probability = 0.9f) {
    return ScriptedDecision{id, probability, durationClass};
}
inline ScriptedDecision blank(int durationClass = 1) { return ScriptedDecision{kBlank, 0.99f, durationClass}; }

/// The arguments of one decodeWithTimings call; unset lengths mean "all frames".
struct DecodeArgs {
    int frames = 20;
    std::optional<int> encoderSequenceLength;
    std::optional<int> actualAudioFrames;
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    // Not owned: the vocabulary must outlive the decode() call.
    const Vocabulary* vocabulary = nullptr;
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
    std::stop_token stopToken;
    bool timeMajor = false;
};

inline TdtHypothesis decode(const ASRConfig& config, const ml::Model& decoderModel, const ml::Model& jointModel,
                            TdtDecoderState& state, const DecodeArgs& a,
                            const ml::MultiArrayPtr& encoderOutput = nullptr) {
    // With an array passed in, frames no longer sizes the input and timeMajor has no effect. The
    // two lengths still default to frames, so set it to match the array.
    const ml::MultiArrayPtr encoder =
        encoderOutput ? encoderOutput
                      : testing::makeFrameIndexedEncoderOutput(a.frames, config.encoderHiddenSize, a.timeMajor);
    TdtDecoderV3 decoder(config);
    return decoder.decodeWithTimings(encoder, a.encoderSequenceLength.value_or(a.frames),
                                     a.actualAudioFrames.value_or(a.frames), decoderModel, jointModel, state,
                                     a.contextFrameAdjustment, a.isLastChunk, a.globalFrameOffset, a.language,
                                     a.vocabulary, a.emitTokensAfterGlobalFrame, a.initialTimeIndexOverride,
                                     a.stopToken);
}

/// Runs `body` and checks that it fails with processingFailed and `message`.
inline void expectProcessingFailed(const std::function<void()>& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << e.description();
        EXPECT_EQ(e.description(), "ASR processing failed: " + message);
    }
}

}  // namespace tessarine::decodertest
