#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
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
                   AppLogger logger = AppLogger("ChunkProcessor"), double overlapSeconds = kOverlapSeconds,
                   std::int64_t melContextSamples = kMelContextSamples);

    /// What the recognition manager builds its processors with.
    static constexpr double kOverlapSeconds = 2.0;
    static constexpr std::int64_t kMelContextSamples = 1280;

    /// Whether chunks start at quiet points rather than at regular strides:
    /// without spectrogram context, for a v3 model.
    static bool usesQuietPointStarts(bool melChunkContext, AsrModelVersion version) {
        return !melChunkContext && version == AsrModelVersion::v3;
    }

    /// The layout for a configuration (with or without spectrogram context).
    ChunkLayout chunkLayout(bool melChunkContext) const;

    /// Where the chunks start: regular strides, or, without spectrogram context
    /// for a v3 model, quiet points (which read the source).
    std::vector<std::int64_t> chunkStarts(const ChunkLayout& layout, bool melChunkContext,
                                          AsrModelVersion version) const;

    std::int64_t totalSamples() const noexcept { return totalSamples_; }

    /// A chunk decoded before the run that needs it (see ChunkStream); waiting
    /// on it gives the chunk's token records or the error that ended it.
    using DecodedChunk = std::shared_future<std::vector<TokenRecord>>;
    /// Asked, for every chunk of a run but the last, whether the chunk starting
    /// at `start` (with `chunkSamples` of its own audio) was decoded before from
    /// exactly the samples of this run; nullopt lets the run decode it.
    using DecodedChunkLookup = std::function<std::optional<DecodedChunk>(std::int64_t start)>;

    /// The samples a chunk is decoded from: its `contextSamples` of context
    /// (none for the first chunk), then [start, end).
    static std::vector<float> chunkInput(const AudioSampleSource& source, std::int64_t start, std::int64_t end,
                                         std::int64_t contextSamples);

    /// Decodes one chunk (as read by chunkInput) with a fresh decoder state of
    /// `decoderLayers` layers and returns its token records.
    static std::vector<TokenRecord> decodeChunk(std::span<const float> samples, std::int64_t contextSamples,
                                                std::int64_t chunkStart, bool isLastChunk, AsrManager& manager,
                                                bool managerLockHeld, int decoderLayers,
                                                std::optional<Language> language, const std::stop_token& stop);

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
    /// audio scheduled so far after each chunk but the last. Chunks that
    /// `decoded` (when given) holds are taken from it instead of decoded; they
    /// are waited for after every other chunk has been started, and the pool
    /// then has only as many workers as there are chunks left to decode.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      const std::function<void(double)>& progressHandler, std::optional<Language> language,
                      std::stop_token stop, const DecodedChunkLookup* decoded = nullptr) const;

    const AudioSampleSource& sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
};

}  // namespace tessarine
