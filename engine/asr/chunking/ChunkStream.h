#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "asr/chunking/ChunkLayout.h"
#include "asr/chunking/ChunkProcessor.h"
#include "shared/ThreadPool.h"
#include "store/AsrModels.h"

namespace tessarine {

class AsrManager;
struct TdtDecoderState;

/// The long-audio recogniser fed while the audio is still arriving (a
/// recording in progress). Every chunk of the long-audio layout that lies
/// complete in the samples so far is decoded in the background, one at a time,
/// on a recognition manager of the stream's own; finish() then runs the
/// long-audio path (ChunkProcessor) over the whole audio and takes the chunks
/// decoded from the same samples instead of decoding them again, so only the
/// rest, usually the last chunk, is left after the audio ends.
///
/// A chunk is decoded early only when the audio so far is longer than one
/// model window (shorter audio takes the single-window path) and the chunk
/// ends before the end of the audio so far (a chunk reaching the end is the
/// last one, which is decoded differently). With quiet-point starts, a chunk
/// waits until its start no longer depends on later audio.
///
/// Thread safety: append() is called from one thread at a time (its samples
/// follow each other) and never waits for recognition: it copies the samples
/// and hands complete chunks to the background thread. cancel() may be called
/// from any thread at any time, finish() once from any thread, also while
/// append() runs elsewhere. The destructor cancels and waits for the chunk
/// under way to reach its next cancellation check.
class ChunkStream {
public:
    /// Decodes as a manager with `config` and `models` would (the models are
    /// shared, not copied); `language` as AsrManager::transcribe takes it.
    ChunkStream(ASRConfig config, AsrModels models, std::optional<Language> language = std::nullopt);
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    /// Adds the samples (16 kHz mono) that follow those appended before.
    /// Ignored after cancel() or finish().
    void append(std::span<const float> samples);

    /// Samples appended so far.
    std::int64_t sampleCount() const;

    /// Chunks handed to the background so far, and how many of them have been
    /// decoded (with or without an error).
    std::size_t startedChunkCount() const;
    std::size_t finishedChunkCount() const;

    /// Stops the background decoding and returns at once: the chunk under way
    /// ends at its next cancellation check and no other begins. A later
    /// finish() decodes everything itself.
    void cancel();

    /// What manager.transcribe(samples, decoderState, language, stop) gives
    /// (same text, tokens, timings and errors), where `samples` is the whole
    /// audio: usually what was appended, possibly cut at the end. A chunk
    /// decoded in the background is taken only when `samples` hold at its
    /// position exactly the samples it was decoded from and it is not the last
    /// chunk of `samples`; background chunks not taken are stopped at once
    /// rather than waited for. `manager` must run the stream's models and
    /// configuration for chunks to be taken. `stop` also stops the background
    /// chunks the call waits for. Ends the stream: later appends are ignored.
    ASRResult finish(AsrManager& manager, std::span<const float> samples, TdtDecoderState& decoderState,
                     std::stop_token stop = {});

private:
    struct Chunk;

    /// Hands every chunk that has become complete to the background; under the lock.
    void startCompleteChunks();
    /// Where chunk `index` starts, once that no longer depends on later audio.
    std::optional<std::int64_t> settledStart(std::size_t index) const;
    void decode(Chunk& chunk);

    const ASRConfig config_;
    const AsrModels models_;
    const std::optional<Language> language_;
    const ChunkLayout layout_;
    const bool quietPointStarts_;
    const int decoderLayers_;

    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t finishedChunks_ = 0;
    bool ended_ = false;
    bool cancelled_ = false;

    /// Touched only on the background thread.
    std::unique_ptr<AsrManager> worker_;
    /// One thread, declared last: it finishes before the rest goes.
    ThreadPool background_{1};
};

}  // namespace tessarine
