/*
 * Incoming audio is buffered under one mutex, and each append may cut off chunks whose position is
 * settled, each with its own copy of its samples. A single background thread decodes them in the
 * order they were cut and leaves a result or an exception in each chunk's shared future. Finishing
 * closes the buffer, compares each chunk's input with the final audio, and gives the manager a
 * lookup by start sample that returns the futures of the matching ones. The mutex guards the
 * buffer, chunk list, flags and finished count, but isn't held while a chunk is decoded.
 */
#include "asr/chunking/ChunkStream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <map>

#include "asr/AsrManager.h"
#include "asr/chunking/AudioSampleSource.h"
#include "shared/ASRConstants.h"
#include "shared/Error.h"

namespace tessarine {

/// One chunk handed to the background: the samples it is decoded from (its
/// context, then its own audio) and its outcome.
struct ChunkStream::Chunk {
    std::int64_t start = 0;
    std::int64_t contextSamples = 0;
    std::vector<float> input;
    std::promise<std::vector<TokenRecord>> promise;
    // Has to stay below the promise, since members are initialised in declaration order. The
    // shared future can be copied out by the lookup while the chunk keeps its own.
    ChunkProcessor::DecodedChunk outcome = promise.get_future().share();
    std::stop_source stop;
};

namespace {

// An empty optional on the left compares as different, so a manager without models never gets
// background chunks.
bool sameModels(const std::optional<AsrModels>& a, const AsrModels& b) {
    return a && a->version == b.version && a->preprocessor == b.preprocessor && a->encoder == b.encoder &&
           a->decoder == b.decoder && a->joint == b.joint;
}

}  // namespace

// The parameters are moved from first, so the later initialisers read config_ and models_ instead.
// That relies on those two being declared before the members derived from them.
ChunkStream::ChunkStream(ASRConfig config, AsrModels models, std::optional<Language> language)
    : config_(std::move(config)),
      models_(std::move(models)),
      language_(language),
      layout_(ChunkLayout::make(config_.melChunkContext, ChunkProcessor::kOverlapSeconds,
                                ChunkProcessor::kMelContextSamples)),
      quietPointStarts_(ChunkProcessor::usesQuietPointStarts(config_.melChunkContext, models_.version)),
      decoderLayers_(models_.version == AsrModelVersion::tdtCtc110m ? 1 : 2) {}

ChunkStream::~ChunkStream() { cancel(); }

void ChunkStream::append(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_) return;
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    startCompleteChunks();
}

std::int64_t ChunkStream::sampleCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(samples_.size());
}

std::size_t ChunkStream::startedChunkCount() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
}

std::size_t ChunkStream::finishedChunkCount() const {
    std::lock_guard lock(mutex_);
    return finishedChunks_;
}

void ChunkStream::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& chunk : chunks_) chunk->stop.request_stop();
}

// Called with the lock held. Regular strides need no audio: with a stride of 1,000 samples, chunk
// 3 starts at 3,000. Quiet-point starts are recomputed over the whole buffer each time, and
// nullopt means "ask again after more audio".
std::optional<std::int64_t> ChunkStream::settledStart(std::size_t index) const {
    const auto count = static_cast<std::int64_t>(samples_.size());
    const std::int64_t target = static_cast<std::int64_t>(index) * layout_.strideSamples;
    if (!quietPointStarts_) return target;
    if (index > 0 && count < silenceAlignedStartSettledAt(target)) return std::nullopt;
    const ArrayAudioSampleSource source(samples_);
    const std::vector<std::int64_t> starts =
        silenceAlignedChunkStarts(source, count, layout_.chunkSamples, layout_.strideSamples);
    return index < starts.size() ? std::optional(starts[index]) : std::nullopt;
}

void ChunkStream::startCompleteChunks() {
    const auto count = static_cast<std::int64_t>(samples_.size());
    if (count <= ASRConstants::maxModelSamples) return;
    while (true) {
        const std::size_t index = chunks_.size();
        const std::optional<std::int64_t> start = settledStart(index);
        // The comparison is strict about the end: a 1,000-sample chunk starting at 800 still waits
        // at 1,800 samples and can go out at 1,801, when at least one sample follows it.
        if (!start || *start + layout_.chunkSamples >= count) return;
        auto chunk = std::make_shared<Chunk>();
        chunk->start = *start;
        chunk->contextSamples = index > 0 ? layout_.contextSamples : 0;
        // The input is copied because later appends can reallocate samples_ while the background
        // thread is still decoding.
        chunk->input = ChunkProcessor::chunkInput(ArrayAudioSampleSource(samples_), *start,
                                                  *start + layout_.chunkSamples, chunk->contextSamples);
        // Growing the list also advances the loop, as the next index is its size; one large append
        // can therefore release several chunks.
        chunks_.push_back(chunk);
        background_.submit([this, chunk] { decode(*chunk); });
    }
}

// Runs on the background thread. Every failure, cancellation included, goes into the promise, so
// whoever waits on the outcome gets an exception rather than waiting forever. The finished count
// rises only after the promise is set, so it can briefly lag behind a ready outcome.
void ChunkStream::decode(Chunk& chunk) {
    try {
        if (chunk.stop.stop_requested()) throw CancellationError();
        // Built on first use, so short dictations never pay for it.
        if (!worker_) worker_ = std::make_unique<AsrManager>(config_, models_);
        chunk.promise.set_value(ChunkProcessor::decodeChunk(chunk.input, chunk.contextSamples, chunk.start, false,
                                                            *worker_, false, decoderLayers_, language_,
                                                            chunk.stop.get_token()));
    } catch (...) {
        chunk.promise.set_exception(std::current_exception());
    }
    std::lock_guard lock(mutex_);
    ++finishedChunks_;
}

ASRResult ChunkStream::finish(AsrManager& manager, std::span<const float> samples, TdtDecoderState& decoderState,
                              std::stop_token stop) {
    const auto total = static_cast<std::int64_t>(samples.size());
    const bool compatible = manager.config() == config_ && sameModels(manager.models(), models_);
    std::map<std::int64_t, std::shared_ptr<Chunk>> taken;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const auto& chunk : chunks_) {
            const std::int64_t from = chunk->start - chunk->contextSamples;
            const std::int64_t to = chunk->start + layout_.chunkSamples;
            // The order of the tests matters: memcmp runs only once the chunk is known to end
            // inside `samples`. It compares bits, so the decoded input must match exactly. The
            // input is never changed after submission, which lets this thread read it during
            // decoding.
            const bool usable = compatible && !cancelled_ && total > ASRConstants::maxModelSamples && to < total &&
                                std::memcmp(chunk->input.data(), samples.data() + from,
                                            chunk->input.size() * sizeof(float)) == 0;
            if (usable) {
                taken.emplace(chunk->start, chunk);
            } else {
                chunk->stop.request_stop();
            }
        }
    }
    // The caller's stop reaches the background chunks it waits for.
    const std::stop_callback forwardStop(stop, [&taken] {
        for (const auto& entry : taken) entry.second->stop.request_stop();
    });
    const ChunkProcessor::DecodedChunkLookup lookup =
        [&taken](std::int64_t start) -> std::optional<ChunkProcessor::DecodedChunk> {
        const auto found = taken.find(start);
        if (found == taken.end()) return std::nullopt;
        return found->second->outcome;
    };
    return manager.transcribe(samples, decoderState, language_, stop, lookup);
}

}  // namespace tessarine
