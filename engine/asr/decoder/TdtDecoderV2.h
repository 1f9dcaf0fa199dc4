#pragma once

#include <stop_token>

#include "asr/decoder/TdtDecoderV3.h"

namespace tessarine {

/// The decoder for older model versions, whose blank token is 1024: the same
/// algorithm as TdtDecoderV3 without script preference, emission threshold or
/// start override.
///
/// Thread safety: as TdtDecoderV3; create one per window.
class TdtDecoderV2 {
public:
    /// Keeps `config` with `tdtConfig.blankId` set to 1024.
    explicit TdtDecoderV2(ASRConfig config);

    const ASRConfig& config() const noexcept { return config_; }

    /// TdtDecoderV3::decodeWithTimings with no language, no vocabulary, no
    /// emission threshold and no start override, on a fresh TdtDecoderV3.
    TdtHypothesis decodeWithTimings(const ml::MultiArrayPtr& encoderOutput, int encoderSequenceLength,
                                    int actualAudioFrames, const ml::Model& decoderModel,
                                    const ml::Model& jointModel, TdtDecoderState& decoderState,
                                    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                    std::stop_token stopToken);

    static constexpr int blankId = 1024;

private:
    ASRConfig config_;
};

}  // namespace tessarine
