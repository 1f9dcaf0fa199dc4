/*
 * Runs one window of encoder output through the TDT decoder that fits the loaded model version.
 * decodeWindow first has decoderConfiguration bring the blank id and encoder width in line with
 * that version, then builds a decoder that lives only for the call. Whatever must carry over to a
 * later window therefore has to sit in the caller's decoderState, which is passed by reference. A
 * CTC-only version falls out of the switch and ends in an exception.
 */
#include "asr/WindowDecoder.h"

#include <string>

#include "asr/ASRError.h"
#include "asr/decoder/TdtDecoderV2.h"
#include "asr/decoder/TdtDecoderV3.h"

namespace tessarine {

ASRConfig decoderConfiguration(const ASRConfig& config, AsrModelVersion version) {
    if (config.tdtConfig.blankId == version.blankId() && config.encoderHiddenSize == version.encoderHiddenSize()) {
        return config;
    }
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = version.blankId();
    // The remaining fields are handed over by position, so a setting left out of this list would
    // be lost whenever the version differs from the configuration.
    return ASRConfig(config.sampleRate, std::move(tdt), version.encoderHiddenSize(), config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                     config.dualDecodeArbitration);
}

TdtHypothesis decodeWindow(const ASRConfig& config, AsrModelVersion version, const Vocabulary& vocabulary,
                           const AppLogger& logger, const ml::MultiArrayPtr& encoderOutput,
                           const ml::Model& decoderModel, const ml::Model& jointModel, TdtDecoderState& decoderState,
                           const WindowDecodeArguments& a, std::stop_token stop) {
    const ASRConfig adapted = decoderConfiguration(config, version);
    switch (version.value()) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m: {
            // A hint that cannot be honoured is only logged; decoding goes on as if none had been
            // given.
            if (a.language) {
                logger.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                             std::string(version.caseName()) + ".");
            }
            // This decoder's call takes neither an emission threshold nor a start override, so
            // values set for them in the arguments have no effect here.
            TdtDecoderV2 decoder(adapted);
            return decoder.decodeWithTimings(encoderOutput, a.encoderSequenceLength, a.actualAudioFrames, decoderModel,
                                             jointModel, decoderState, a.contextFrameAdjustment, a.isLastChunk,
                                             a.globalFrameOffset, std::move(stop));
        }
        case AsrModelVersion::v3: {
            TdtDecoderV3 decoder(adapted);
            return decoder.decodeWithTimings(encoderOutput, a.encoderSequenceLength, a.actualAudioFrames, decoderModel,
                                             jointModel, decoderState, a.contextFrameAdjustment, a.isLastChunk,
                                             a.globalFrameOffset, a.language, &vocabulary,
                                             a.emitTokensAfterGlobalFrame, a.initialTimeIndexOverride, std::move(stop));
        }
        case AsrModelVersion::tdtJa: {
            if (a.language) {
                logger.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                             "Latin/Cyrillic only; Japanese output is always kept.");
            }
            TdtDecoderV3 decoder(adapted);
            // The four empty arguments are, in order, language, vocabulary, emission threshold and
            // start override. Unlike the language hint, a threshold or override set by the caller
            // is dropped without a log line.
            return decoder.decodeWithTimings(encoderOutput, a.encoderSequenceLength, a.actualAudioFrames, decoderModel,
                                             jointModel, decoderState, a.contextFrameAdjustment, a.isLastChunk,
                                             a.globalFrameOffset, std::nullopt, nullptr, std::nullopt, std::nullopt,
                                             std::move(stop));
        }
        // There is no default case: a version value without a case of its own would also reach the
        // throw below.
        case AsrModelVersion::ctcZhCn:
            break;
    }
    throw ASRError::processingFailed(
        "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
}

}  // namespace tessarine
