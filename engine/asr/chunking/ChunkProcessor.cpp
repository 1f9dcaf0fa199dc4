/*
 * Transcribes long audio by decoding overlapping chunks in parallel and merging their tokens into
 * one result. The thread that calls process reads the audio, hands chunks to free workers and
 * collects what they return; the decoding itself runs on pool threads. Tasks report back only
 * through the CompletionQueue, so the result slots and the list of free workers belong to the
 * calling thread and need no lock. Tokens are stored by chunk index, which keeps the merge in
 * audio order whatever order the tasks finish in. On an error or a stop request, process waits for
 * its running tasks before it throws.
 */
#include "asr/chunking/ChunkProcessor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "asr/ASRError.h"
#include "asr/AsrManager.h"
#include "asr/decoder/TdtDecoderState.h"
#include "shared/ASRConstants.h"
#include "shared/ThreadPool.h"

namespace tessarine {

namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

/// What a finished chunk task hands back to the scheduler.
struct Completion {
    // Position of the chunk in the result list; `worker` is the number to put back among the free
    // workers.
    std::size_t index = 0;
    std::size_t worker = 0;
    std::vector<TokenRecord> tokens;
    std::exception_ptr error;
};

/// Finished chunk tasks, in the order they finish.
class CompletionQueue {
public:
    void push(Completion completion) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(completion));
        }
        // Notifying after the lock is released spares the woken thread a wait for the mutex. The
        // queue must still exist at this point, which process ensures by destroying its pool
        // first.
        ready_.notify_one();
    }

    Completion pop() {
        std::unique_lock lock(mutex_);
        // The condition covers both an item pushed before the wait began and a spurious wake-up.
        // With no task outstanding this would block forever, so callers check their in-flight
        // count first.
        ready_.wait(lock, [this] { return !items_.empty(); });
        Completion c = std::move(items_.front());
        items_.pop_front();
        return c;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Completion> items_;
};

std::vector<TokenRecord> zipTokens(std::vector<int>& tokens, std::vector<int>& timestamps,
                                   std::vector<float>& confidences, std::vector<int>& durations) {
    if (tokens.size() != timestamps.size() || tokens.size() != confidences.size()) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Durations are optional: a list of the wrong length becomes all zeros, whereas mismatched
    // timestamps or confidences are an error.
    if (durations.size() != tokens.size()) durations.assign(tokens.size(), 0);
    std::vector<TokenRecord> records(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        records[i] = {tokens[i], timestamps[i], confidences[i], durations[i]};
    }
    return records;
}

}  // namespace

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples, AppLogger logger,
                               double overlapSeconds, std::int64_t melContextSamples)
    : sampleSource_(sampleSource),
      totalSamples_(totalSamples),
      logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {}

ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext) const {
    return ChunkLayout::make(melChunkContext, overlapSeconds_, melContextSamples_);
}

std::vector<std::int64_t> ChunkProcessor::chunkStarts(const ChunkLayout& layout, bool melChunkContext,
                                                      AsrModelVersion version) const {
    // The quiet-point search reads audio, so an error from the source can surface here, before any
    // worker exists.
    if (usesQuietPointStarts(melChunkContext, version)) {
        return silenceAlignedChunkStarts(sampleSource_, totalSamples_, layout.chunkSamples, layout.strideSamples);
    }
    return regularChunkStarts(totalSamples_, layout.strideSamples);
}

ChunkProcessor::ChunkTokens ChunkProcessor::transcribeChunk(
    std::span<const float> samples, std::int64_t contextSamples, std::int64_t chunkStart, bool isLastChunk,
    AsrManager& manager, bool managerLockHeld, TdtDecoderState& decoderState, int maxModelSamples,
    std::optional<Language> language, std::optional<int> emitTokensAfterFrame,
    std::optional<int> initialTimeIndexOverride, const std::stop_token& stop) {
    const auto l = static_cast<std::int64_t>(samples.size());
    if (l == 0) return {};
    WindowDecodeArguments arguments;
    arguments.contextFrameAdjustment = static_cast<int>(contextSamples / kFrame);
    arguments.isLastChunk = isLastChunk;
    // Shifts the window's frames to their place in the whole recording: a chunk starting at sample
    // 206080 begins at frame 161. The division is exact because chunks start on frame boundaries.
    arguments.globalFrameOffset = static_cast<int>(chunkStart / kFrame);
    arguments.language = language;
    arguments.emitTokensAfterGlobalFrame = emitTokensAfterFrame;
    arguments.initialTimeIndexOverride = initialTimeIndexOverride;
    // Counts the chunk's own audio without the context, rounded up to whole frames: 10000 samples
    // with 1280 of context leave 8720, which makes 7 frames.
    const auto audioFrames = static_cast<int>((l - contextSamples + kFrame - 1) / kFrame);
    // The calling manager's lock is already held when its chunk gets here, so it must take the
    // variant for that case; the extra managers go through runWindowLocked.
    const WindowResult window =
        managerLockHeld
            ? manager.runWindow(samples, maxModelSamples, static_cast<int>(l), audioFrames, decoderState, arguments, stop)
            : manager.runWindowLocked(samples, maxModelSamples, static_cast<int>(l), audioFrames, decoderState,
                                      arguments, stop);
    TdtHypothesis h = window.hypothesis;
    if (h.tokenIds.empty() || window.encoderSequenceLength == 0) return {};
    return {std::move(h.tokenIds), std::move(h.timestamps), std::move(h.tokenConfidences),
            std::move(h.tokenDurations)};
}

std::vector<float> ChunkProcessor::chunkInput(const AudioSampleSource& source, std::int64_t start, std::int64_t end,
                                             std::int64_t contextSamples) {
    // The buffer begins with the context, so a start of 206080 with 1280 context samples reads
    // from 204800. Samples the source does not deliver stay zero.
    std::vector<float> samples(static_cast<std::size_t>(end - (start - contextSamples)), 0.0f);
    source.copySamples(samples, start - contextSamples, static_cast<std::int64_t>(samples.size()));
    return samples;
}

std::vector<TokenRecord> ChunkProcessor::decodeChunk(std::span<const float> samples, std::int64_t contextSamples,
                                                     std::int64_t chunkStart, bool isLastChunk, AsrManager& manager,
                                                     bool managerLockHeld, int decoderLayers,
                                                     std::optional<Language> language, const std::stop_token& stop) {
    // Each chunk gets a decoder state of its own, so no chunk depends on the one before it and
    // they can be decoded in any order.
    TdtDecoderState state;
    try {
        state = TdtDecoderState::init(decoderLayers);
    } catch (const Error& e) {
        throw ASRError::processingFailed("Failed to allocate decoder state: " + e.description());
    }
    state.reset();
    ChunkTokens t = transcribeChunk(samples, contextSamples, chunkStart, isLastChunk, manager, managerLockHeld, state,
                                    ASRConstants::maxModelSamples, language, std::nullopt, std::nullopt, stop);
    return zipTokens(t.tokens, t.timestamps, t.confidences, t.durations);
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler,
                                  std::optional<Language> language, std::stop_token stop,
                                  const DecodedChunkLookup* decoded) const {
    // These refer to the manager's own members, so its configuration and models must not change
    // until the call returns.
    const ASRConfig& config = manager.config_;
    const std::optional<AsrModels>& models = manager.asrModels_;
    const AsrModelVersion version = models ? models->version : AsrModelVersion(AsrModelVersion::v3);
    const ChunkLayout layout = chunkLayout(config.melChunkContext);
    const std::vector<std::int64_t> starts = chunkStarts(layout, config.melChunkContext, version);
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;

    // The calling manager is worker 0; the others share its models, each with
    // its own lock.
    std::vector<std::unique_ptr<AsrManager>> extraWorkers;
    int poolSize = models ? std::max(config.parallelChunkConcurrency, 1) : 1;
    if (decoded) {
        // Workers only for the chunks left to decode, usually just the last.
        int left = 0;
        // Walks the chunks with the same end conditions as the main loop below. The last chunk
        // always counts as left to decode. If the lookup knows the first 4 of 5 chunks, one is
        // left and a pool of 4 shrinks to 1.
        for (const std::int64_t start : starts) {
            if (start >= totalSamples_) break;
            const bool isLast = start + layout.chunkSamples >= totalSamples_;
            if (isLast || !(*decoded)(start)) ++left;
            if (isLast) break;
        }
        poolSize = std::clamp(left, 1, poolSize);
    }
    for (int k = 1; k < poolSize; ++k) extraWorkers.push_back(std::make_unique<AsrManager>(config, models));
    if (poolSize > 1) logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(poolSize));
    // The list of extra managers is complete before the first task is submitted, so pool threads
    // can read it without a lock.
    auto workerManager = [&](std::size_t w) -> AsrManager& { return w == 0 ? manager : *extraWorkers[w - 1]; };

    std::deque<std::size_t> freeWorkers;
    for (std::size_t w = 0; w < static_cast<std::size_t>(poolSize); ++w) freeWorkers.push_back(w);
    std::vector<std::vector<TokenRecord>> results;
    std::size_t inFlight = 0;
    std::exception_ptr firstError;
    std::vector<std::pair<std::size_t, DecodedChunk>> earlierChunks;
    CompletionQueue completions;
    // A separate stop source lets the first failing chunk stop the others without touching the
    // caller's token. The callback forwards the caller's request, at once if it was already made.
    std::stop_source chunkStop;
    const std::stop_callback forwardStop(stop, [&chunkStop] { chunkStop.request_stop(); });
    // Declared last: its destruction waits for every task, which use the above.
    ThreadPool pool(static_cast<std::size_t>(poolSize));

    auto collectOne = [&] {
        if (inFlight == 0) return;
        Completion c = completions.pop();
        // Counted down before an error is rethrown, so the catch block below waits for exactly the
        // tasks still running.
        --inFlight;
        if (c.error) {
            if (!firstError) {
                firstError = c.error;
                chunkStop.request_stop();
            }
        } else {
            results[c.index] = std::move(c.tokens);
        }
        freeWorkers.push_back(c.worker);
        if (firstError) std::rethrow_exception(firstError);
    };

    try {
        std::int64_t start = starts.empty() ? totalSamples_ : starts.front();
        std::size_t i = 0;
        while (true) {
            throwIfCancelled(stop);
            const std::int64_t end = std::min(start + layout.chunkSamples, totalSamples_);
            if (start >= end) break;
            const std::int64_t prefix = i > 0 ? layout.contextSamples : 0;
            // The first chunk that reaches the end of the audio is the last, even if more starts
            // are listed. With 420000 samples, chunks of 238080 and starts 0, 206080 and 412160,
            // the second ends the loop.
            const bool isLast = start + layout.chunkSamples >= totalSamples_;
            results.emplace_back();
            // The last chunk is never looked up: its end depends on the audio length and it is
            // decoded with the last-chunk flag set.
            std::optional<DecodedChunk> earlier = decoded && !isLast ? (*decoded)(start) : std::nullopt;
            if (earlier) {
                earlierChunks.emplace_back(i, std::move(*earlier));
            } else {
                auto samples = std::make_shared<std::vector<float>>(chunkInput(sampleSource_, start, end, prefix));
                if (freeWorkers.empty()) collectOne();
                // A worker stays off the free list until its completion is collected, so no
                // manager is given two chunks at once.
                const std::size_t worker = freeWorkers.front();
                freeWorkers.pop_front();
                // Values that change from one pass to the next are captured by copy, as the task
                // may still run when the loop has moved on; the shared pointer keeps the audio
                // alive until then.
                pool.submit([&, index = i, worker, samples, prefix, start, isLast] {
                    Completion c{index, worker, {}, nullptr};
                    try {
                        c.tokens = decodeChunk(*samples, prefix, start, isLast, workerManager(worker), worker == 0,
                                               decoderLayers, language, chunkStop.get_token());
                    } catch (...) {
                        // The exception travels back in the completion. A completion is pushed in
                        // either case, as the collecting thread would otherwise wait for it
                        // forever.
                        c.error = std::current_exception();
                    }
                    completions.push(std::move(c));
                });
                ++inFlight;
            }
            ++i;
            if (isLast) break;
            if (progressHandler) {
                // Progress follows the chunks handed out, not those finished. The loop ends before
                // this point for the last chunk, so 1.0 is not reported here.
                progressHandler(std::clamp(static_cast<double>(end) / static_cast<double>(totalSamples_), 0.0, 1.0));
            }
            // Starts moved to earlier quiet points can run out before the audio is covered;
            // further chunks then follow at the regular stride.
            start = i < starts.size() ? starts[i] : start + layout.strideSamples;
            // Waiting as soon as all workers are busy keeps the audio of the next chunk from being
            // read until one is free.
            if (freeWorkers.empty() && inFlight > 0) collectOne();
            if (start >= totalSamples_) break;
        }
        throwIfCancelled(stop);
        while (inFlight > 0) collectOne();
        // Chunks decoded earlier are fetched last; an error from them still ends in the catch
        // block.
        for (auto& [index, chunk] : earlierChunks) results[index] = chunk.get();
    } catch (...) {
        // No task may outlive this call: stop the others and wait for them.
        chunkStop.request_stop();
        while (inFlight > 0) {
            completions.pop();
            --inFlight;
        }
        throw;
    }

    std::vector<TokenRecord> merged;
    const ChunkMerger merger(overlapSeconds_);
    // Each chunk is merged into everything gathered so far. A chunk without tokens leaves the list
    // unchanged, and the next is compared with the last tokens before it.
    for (std::size_t k = 0; k < results.size(); ++k) merged = k == 0 ? std::move(results[0]) : merger.merge(merged, results[k]);
    if (merged.size() > 1) {
        // Merging can take a gap from the later chunk whose frames do not quite fit between the
        // neighbouring tokens. Sorting restores time order, and its stability keeps tokens of the
        // same frame in merged order.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });
    }

    std::vector<int> tokens, timestamps, durations;
    std::vector<float> confidences;
    for (const TokenRecord& r : merged) {
        tokens.push_back(r.token);
        timestamps.push_back(r.timestamp);
        confidences.push_back(r.confidence);
        durations.push_back(r.duration);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    ASRResult result =
        manager.assembler_->processTranscriptionResult(tokens, timestamps, confidences, durations, 0, {}, elapsed);
    // The assembler was given no audio to measure, so the duration is set here from the full
    // sample count: 480000 samples at 16000 Hz make 30 s.
    result.duration = static_cast<double>(totalSamples_) / config.sampleRate;
    return result;
}

}  // namespace tessarine
