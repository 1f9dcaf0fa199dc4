/*
 * Runs the V3 decoding algorithm with the blank token forced to 1024. The constructor adjusts the
 * configuration once, and each decode call passes it to a new TdtDecoderV3 with the optional
 * features switched off.
 */
#include "asr/decoder/TdtDecoderV2.h"

namespace tessarine {

namespace {

// A config that already has 1024 comes back unchanged; otherwise it is rebuilt through the
// constructor with the settings listed here carried over, so a blankId of 8192 becomes 1024.
ASRConfig withBlank1024(ASRConfig config) {
    if (config.tdtConfig.blankId == TdtDecoderV2::blankId) return config;
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = TdtDecoderV2::blankId;
    return ASRConfig(config.sampleRate, std::move(tdt), config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                     config.dualDecodeArbitration);
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(ASRConfig config) : config_(withBlank1024(std::move(config))) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const ml::MultiArrayPtr& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::stop_token stopToken) {
    TdtDecoderV3 decoder(config_);
    // The absent language also means that no top-K candidates are requested from the joint model.
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel,
                                     jointModel, decoderState, contextFrameAdjustment, isLastChunk,
                                     globalFrameOffset, std::nullopt, nullptr, std::nullopt, std::nullopt,
                                     std::move(stopToken));
}

}  // namespace tessarine
