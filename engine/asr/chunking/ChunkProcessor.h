#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "asr/chunking/AudioSampleSource.h"
#include "asr/chunking/ChunkLayout.h"
#include "asr/chunking/ChunkMerger.h"
#include "shared/AppLogger.h"
#include "store/AsrModelVersion.h"

namespace tessarine {

class AsrManager;
struct TdtDecoderState;

/// Transcribes audio longer than one model window: cuts it into overlapping
/// chunks (ChunkLayout), decodes each with a fresh decoder state, several at a
/// time on a pool of recognition managers, and merges the chunks' token lists
/// where they overlap (ChunkMerger). Text is produced once, from the merged
/// tokens. Built by AsrManager for each long transcription.
///
/// Thread safety: a processor serves one transcription; its run uses its own
/// thread pool and waits for every chunk before it returns or throws.
class ChunkProcessor {
public:
    /// Chunks are read from `sampleSource` (which must outlive the processor);
    /// `overlapSeconds` is the wanted overlap and the merge's time tolerance,
    /// `melContextSamples` the audio read before each later chunk when the
    /// configuration asks for spectrogram context.
    ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples,
                   AppLogger logger = AppLogger("ChunkProcessor"), double overlapSeconds = 2.0,
                   std::int64_t melContextSamples = 1280);

    /// The layout for a configuration (with or without spectrogram context).
    ChunkLayout chunkLayout(bool melChunkContext) const;

    /// Where the chunks start: regular strides, or, without spectrogram context
    /// for a v3 model, quiet points (which read the source).
    std::vector<std::int64_t> chunkStarts(const ChunkLayout& layout, bool melChunkContext,
                                          AsrModelVersion version) const;

    std::int64_t totalSamples() const noexcept { return totalSamples_; }

    /// The four lists of one chunk's decoded tokens.
    struct ChunkTokens {
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<float> confidences;
        std::vector<int> durations;
    };

    /// Decodes one chunk (`samples` = `contextSamples` of context, then the
    /// chunk starting at sample `chunkStart` of the audio) as one window of
    /// `manager`: decoding starts at the first frame after the context, and
    /// window frame k is recorded as global frame chunkStart ÷ 1280 + k.
    /// `managerLockHeld` says whether the caller holds the manager's lock.
    static ChunkTokens transcribeChunk(std::span<const float> samples, std::int64_t contextSamples,
                                       std::int64_t chunkStart, bool isLastChunk, AsrManager& manager,
                                       bool managerLockHeld, TdtDecoderState& decoderState, int maxModelSamples,
                                       std::optional<Language> language, std::optional<int> emitTokensAfterFrame,
                                       std::optional<int> initialTimeIndexOverride, const std::stop_token& stop);

private:
    friend class AsrManager;

    /// Runs the transcription on `manager` (whose lock the caller holds) and
    /// its worker pool; the first chunk failure stops the other chunks and is
    /// thrown once they have ended. `progressHandler` gets the share of the
    /// audio scheduled so far after each chunk but the last.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      const std::function<void(double)>& progressHandler, std::optional<Language> language,
                      std::stop_token stop) const;

    const AudioSampleSource& sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
};

}  // namespace tessarine
