/*
 * Routes samples, buffers and files to one of two decoding paths and keeps the models they need.
 * Public calls take mutex_ and then work through the unlocked helpers, because the mutex is not
 * recursive. Input converted in memory goes through transcribeLocked and transcription, which pick
 * a single window or processChunks by length; a large file can go straight from disk to
 * processChunks. Both routes use withProgressSession for audio longer than one window. Cache
 * upkeep and the first progress session run on background threads guarded by a separate mutex.
 */
#include "asr/AsrManager.h"

#include <algorithm>
#include <cmath>

#include "asr/ASRError.h"
#include "asr/chunking/AudioSampleSource.h"
#include "asr/chunking/ChunkProcessor.h"
#include "asr/chunking/DiskAudioSampleSource.h"
#include "audio/AudioFile.h"
#include "shared/ASRConstants.h"
#include "shared/MLArrayCache.h"

namespace tessarine {

namespace {

using Shape = std::vector<std::int64_t>;

/// The arrays every manager keeps ready in the shared cache: the window input,
/// the valid length and a two-layer decoder state.
const std::vector<std::pair<Shape, ml::DataType>>& prewarmEntries() {
    // Built once on first use; initialization of a function-local static is thread-safe, so
    // managers constructed at the same time can prewarm from it together.
    static const std::vector<std::pair<Shape, ml::DataType>> entries = {
        {{1, ASRConstants::maxModelSamples}, ml::DataType::float32},
        {{1}, ml::DataType::int32},
        {{2, 1, ASRConstants::decoderHiddenSize}, ml::DataType::float32},
    };
    return entries;
}

constexpr const char* kNonFiniteSamples = "Audio holds samples that are not finite numbers (NaN or infinity)";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// adopt runs without the lock because no other thread can reach the manager yet. The two tasks
// capture no this, only the shared emitter or nothing, so they do not depend on the manager's
// members.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(AudioFormat::monoFloat(ASRConstants::sampleRate), false),
      assembler_(std::make_shared<const TranscriptAssembler>(Vocabulary{}, config_.sampleRate)),
      progressEmitter_(std::make_shared<ProgressEmitter>()) {
    if (models) adopt(*models);
    startBackgroundTask([] { sharedMLArrayCache().prewarm(prewarmEntries()); });
    startBackgroundTask([emitter = progressEmitter_] { emitter->startSession(); });
}

AsrManager::~AsrManager() { waitForBackgroundTasks(); }

// Runs task on its own thread and keeps the thread for a later join. The task must not throw,
// since an exception leaving a thread function terminates the program.
void AsrManager::startBackgroundTask(std::function<void()> task) {
    std::lock_guard lock(backgroundMutex_);
    // Finished tasks are joined as new ones start, so the list stays short.
    std::erase_if(background_, [](const BackgroundTask& t) { return t.finished->load(); });
    // The flag lives on the heap, shared by thread and list entry, because the vector may relocate
    // its entries while the thread runs. It is set last, so joining a finished entry under the
    // lock hardly waits.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    background_.push_back({finished, std::jthread([task = std::move(task), finished] {
                               task();
                               finished->store(true);
                           })});
}

// Takes the whole list under the lock and joins outside it, so other threads can start tasks
// meanwhile. A task started after the swap is not waited for.
void AsrManager::waitForBackgroundTasks() {
    std::vector<BackgroundTask> tasks;
    {
        std::lock_guard lock(backgroundMutex_);
        tasks.swap(background_);
    }
    for (BackgroundTask& t : tasks) t.thread.join();
}

// The caller holds mutex_, except in the constructor. The assembler is replaced by a new object
// rather than edited, so a holder of the old pointer keeps a consistent vocabulary.
void AsrManager::adopt(const AsrModels& models) {
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    assembler_ = std::make_shared<const TranscriptAssembler>(models.vocabulary, config_.sampleRate);
}

void AsrManager::loadModels(const AsrModels& models) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading AsrManager with provided models");
    adopt(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isAvailableLocked();
}

// The caller holds mutex_. For tdtCtc110m a missing encoder is accepted, because runWindow then
// reads the encoder features from the preprocessor's output.
bool AsrManager::isAvailableLocked() const {
    if (!decoderModel_ || !jointModel_) return false;
    if (!asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m) return preprocessorModel_ != nullptr;
    return preprocessorModel_ && encoderModel_;
}

// With no models loaded the answer is 2, so a decoder state sized before loading a tdtCtc110m set
// has the wrong layer count.
int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModels> AsrManager::models() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}

// Works without models too: the assembler starts with an empty vocabulary and keeps the last
// loaded one after cleanup().
std::string AsrManager::convertTokensToText(std::span<const int> tokenIds) const {
    std::lock_guard lock(mutex_);
    return assembler_->convertTokensToText(tokenIds);
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples, decoderState, language, stop);
}

// The lookup is passed on by address and only has to live until this call returns. Audio that fits
// one window ignores it.
ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop,
                                 const ChunkProcessor::DecodedChunkLookup& decodedChunks) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples, decoderState, language, stop, &decodedChunks);
}

ASRResult AsrManager::transcribe(const PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribeLocked(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& audioFile, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Only the disk route uses this start time, so it covers the conversion; the in-memory route
    // starts its own clock in transcription(), after converting.
    const Clock::time_point startTime = Clock::now();
    if (config_.streamingEnabled) {
        bool fromDisk = false;
        {
            // The inner scope ends this AudioFile's life before the conversion opens the same path
            // again.
            const AudioFile file = AudioFile::open(audioFile);
            // Scales the frame count to the configured rate: 80000 frames at 8000 Hz, with 16000
            // configured, give 160000 samples. It only picks the route; later checks use the real
            // sample count.
            const double estimate =
                std::ceil(config_.sampleRate / file.sampleRate() * static_cast<double>(file.frameCount()));
            fromDisk = estimate > config_.streamingThreshold;
        }
        if (fromDisk) {
            std::unique_ptr<DiskAudioSampleSource> source =
                DiskAudioSampleSource::convert(audioFile, config_.sampleRate, stop);
            // This route bypasses transcription(), so the minimum length is checked here, before a
            // progress session could open.
            if (source->sampleCount() < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
                source.reset();
                throw ASRError::invalidAudioData();
            }
            return withProgressSession(source->sampleCount(),
                                       [&] { return processChunks(*source, startTime, language, stop); });
        }
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(audioFile, stop);
    return transcribeLocked(samples, decoderState, language, stop);
}

// Exactly 240000 samples run without a session, 240001 open one. A failure is handed to the
// progress stream and then rethrown unchanged, so both the listener and the caller learn of it.
ASRResult AsrManager::withProgressSession(std::int64_t sampleCount, const std::function<ASRResult()>& body) {
    if (sampleCount <= ASRConstants::maxModelSamples) return body();
    progressEmitter_->startSession();
    try {
        ASRResult result = body();
        progressEmitter_->finishSession();
        return result;
    } catch (...) {
        progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeLocked(std::span<const float> samples, TdtDecoderState& decoderState,
                                       std::optional<Language> language, const std::stop_token& stop,
                                       const ChunkProcessor::DecodedChunkLookup* decodedChunks) {
    return withProgressSession(static_cast<std::int64_t>(samples.size()),
                               [&] { return transcription(samples, decoderState, language, stop, decodedChunks); });
}

// Requires mutex_. The checks go from cheap to costly, models, length, then a scan of every
// sample, and all come before the clock starts and decoderState is touched.
ASRResult AsrManager::transcription(std::span<const float> samples, TdtDecoderState& decoderState,
                                    std::optional<Language> language, const std::stop_token& stop,
                                    const ChunkProcessor::DecodedChunkLookup* decodedChunks) {
    if (!isAvailableLocked()) throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    // A NaN or an infinity spreads through every frame it touches and the
    // decoder would turn the result into invented tokens.
    if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); })) {
        throw ASRError::processingFailed(kNonFiniteSamples);
    }
    const Clock::time_point startTime = Clock::now();

    if (count > ASRConstants::maxModelSamples) {
        // The source must outlive processChunks, which returns only after the chunks are merged.
        // decoderState is not passed on, so the caller's state stays as it was.
        const ArrayAudioSampleSource source(samples);
        return processChunks(source, startTime, language, stop, decodedChunks);
    }

    // The encoder sees whole frames of real audio when the zeros that complete
    // the last frame still fit in the window.
    constexpr std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    // Rounds up to a whole frame. With frames of F samples, 2F + 1 becomes 3F, while 2F stays 2F.
    // If the rounded length would exceed the window, the true count is used instead.
    const std::int64_t aligned = (count + frame - 1) / frame * frame;
    const std::int64_t validLength = aligned > count && aligned <= ASRConstants::maxModelSamples ? aligned : count;

    WindowDecodeArguments arguments;
    arguments.isLastChunk = true;
    arguments.language = language;
    // mutex_ is already held, hence runWindow and not runWindowLocked. With no frame count given,
    // the decoder's frames are derived from validLength, so they include the completed last frame.
    const WindowResult window = runWindow(samples, ASRConstants::maxModelSamples, static_cast<int>(validLength),
                                          std::nullopt, decoderState, arguments, stop);
    const TdtHypothesis& h = window.hypothesis;
    // The assembler gets the original samples, without the padding zeros.
    return assembler_->processTranscriptionResult(h.tokenIds, h.timestamps, h.tokenConfidences, h.tokenDurations,
                                                  window.encoderSequenceLength, samples, secondsSince(startTime));
}

// The callback owns a copy of the emitter pointer, so publishing a fraction needs neither the
// manager nor its mutex.
ASRResult AsrManager::processChunks(const AudioSampleSource& source, Clock::time_point startTime,
                                    std::optional<Language> language, const std::stop_token& stop,
                                    const ChunkProcessor::DecodedChunkLookup* decodedChunks) {
    const ChunkProcessor processor(source, source.sampleCount());
    const std::shared_ptr<ProgressEmitter> emitter = progressEmitter_;
    return processor.process(*this, startTime, [emitter](double fraction) { emitter->publish(fraction); }, language,
                             stop, decodedChunks);
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_->startSession(); }

void AsrManager::reset() {
    startBackgroundTask([] { sharedMLArrayCache().clear(); });
}

// Waits for a running transcription, since that holds mutex_. Starting the task below takes
// backgroundMutex_ while mutex_ is held; this cannot deadlock as long as background tasks take
// neither and no code locks them in the opposite order.
void AsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    startBackgroundTask([] { sharedMLArrayCache().clear(); });
    logger_.info("AsrManager resources cleaned up");
}

}  // namespace tessarine
