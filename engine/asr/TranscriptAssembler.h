#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "asr/AsrTypes.h"
#include "asr/Vocabulary.h"
#include "shared/AppLogger.h"

namespace tessarine {

/// Turns decoded token lists into a transcript: the text, one timing per token
/// and an overall confidence. Pieces are used exactly as the vocabulary holds
/// them; the word-boundary mark U+2581 becomes a space.
///
/// Thread safety: immutable after construction; every operation is const and
/// may run on any thread at once.
class TranscriptAssembler {
public:
    /// `sampleRate` converts sample counts into seconds.
    explicit TranscriptAssembler(Vocabulary vocabulary, int sampleRate = ASRConfig::defaults().sampleRate);

    const Vocabulary& vocabulary() const noexcept { return vocabulary_; }

    /// The pieces of the known ids concatenated, U+2581 replaced by a space,
    /// spaces and tabs trimmed from both ends. Unknown ids are dropped.
    std::string convertTokensToText(std::span<const int> tokenIds) const;

    /// One timing per token, sorted by frame (stable); 0.08 s per frame. Empty
    /// when the id list is empty or the frame or confidence list differs in
    /// length from it. Unknown ids are named "token_<id>".
    std::vector<TokenTiming> createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                                std::span<const float> confidences,
                                                std::span<const int> tokenDurations) const;

    /// 0.1 for an empty text; the mean of the confidences clamped to 0.1...1.0;
    /// 0.5 with a logged warning when the confidences do not match the tokens.
    float calculateConfidence(std::size_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const;

    /// The result for one transcription: text, timings (an empty list when the
    /// lists do not line up), confidence, and the duration of `audioSamples`
    /// (the unpadded input). `encoderSequenceLength` is not used.
    ASRResult processTranscriptionResult(std::span<const int> tokenIds, std::span<const int> timestamps,
                                         std::span<const float> confidences, std::span<const int> tokenDurations,
                                         int encoderSequenceLength, std::span<const float> audioSamples,
                                         double processingTime) const;

private:
    Vocabulary vocabulary_;
    int sampleRate_;
    AppLogger logger_;
};

}  // namespace tessarine
