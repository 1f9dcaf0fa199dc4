#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "asr/ProgressEmitter.h"
#include "asr/ProgressStream.h"
#include "asr/TranscriptAssembler.h"
#include "asr/WindowDecoder.h"
#include "asr/chunking/ChunkProcessor.h"
#include "asr/decoder/TdtDecoderState.h"
#include "asr/decoder/TdtHypothesis.h"
#include "audio/AudioConverter.h"
#include "audio/PcmBuffer.h"
#include "runtime/ComputeUnits.h"
#include "store/AsrModels.h"

namespace tessarine {

class AudioSampleSource;
class ChunkProcessor;

/// One model window's outcome: the decoder's hypothesis and the number of
/// valid frames the encoder reported.
struct WindowResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
};

/// The recognition manager: turns 16 kHz mono samples (or buffers and files,
/// which it converts) into an ASRResult with the loaded model set.
///
/// Audio of up to 240000 samples (15 s) is zero-padded to one window and run
/// through the preprocessor, the encoder and the transducer decoder; longer
/// audio is cut into overlapping windows decoded on a pool of managers and
/// merged (ChunkProcessor). Construction starts two background tasks: filling
/// the shared array cache and opening a progress session.
///
/// Errors: ASRError with the texts of its cases; runtime (ml::ModelError),
/// conversion (AudioConverterError), file (SystemError "libsndfile") and
/// allocation errors pass through; CancellationError once `stop` is
/// requested (checked before the preprocessor and the encoder and inside the
/// decoder). A failed call returns no partial result and leaves the manager
/// loaded and usable; the window's input array always goes back to the cache.
///
/// Thread safety: every operation takes the manager's own lock, so operations
/// run one at a time, in any thread (transcriptionProgressStream touches only
/// the progress emitter, which locks itself, so it can be called while a
/// transcription runs). The models are shared with the worker managers of long
/// audio, which run at the same time.
class AsrManager {
public:
    /// Never fails. With `models`, they are adopted as loadModels does (without
    /// its log lines).
    explicit AsrManager(ASRConfig config = ASRConfig::defaults(), std::optional<AsrModels> models = std::nullopt);
    /// Waits for the background tasks (a few milliseconds at most).
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    /// Adopts the model set (the four networks, the vocabulary and the version),
    /// replacing whatever was loaded.
    void loadModels(const AsrModels& models);

    /// Whether a transcription can run: decoder and joint present, and the
    /// preprocessor (plus the encoder unless the set is absent or tdtCtc110m).
    bool isAvailable() const;

    /// 1 for tdtCtc110m models, else 2.
    int decoderLayerCount() const;

    /// Transcribes 16 kHz mono samples. `decoderState` (the caller's, with
    /// decoderLayerCount() layers) carries the prediction network's memory; the
    /// single-window path reads and writes it, long audio leaves it alone.
    /// notInitialized without models; invalidAudioData below 4800 samples.
    /// Above 240000 samples progress is published (transcriptionProgressStream).
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    /// As above, but long audio takes the chunks `decodedChunks` holds (decoded
    /// before from exactly these samples, see ChunkStream) instead of decoding
    /// them again.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language, std::stop_token stop,
                         const ChunkProcessor::DecodedChunkLookup& decodedChunks);

    /// Converts the buffer to 16 kHz mono when it is in another format, then as above.
    ASRResult transcribe(const PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    /// Reads an audio file. With streaming enabled and an estimated length above
    /// the configured threshold, the file is converted into temporary storage and
    /// read chunk by chunk (never whole in memory); otherwise it is converted in
    /// memory and transcribed as samples.
    ASRResult transcribe(const std::filesystem::path& audioFile, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    /// The progress of the current or next long transcription: 0.0, the
    /// fractions of the chunks scheduled, 1.0, then the end (or the error).
    /// Opens a session when there is none.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    /// Empties the shared array cache in the background; nothing else changes.
    void reset();

    /// Drops the models (the vocabulary stays), empties the shared array cache
    /// in the background and logs "AsrManager resources cleaned up". The manager
    /// is unavailable until loadModels.
    void cleanup();

    /// The transcript text of token ids (see TranscriptAssembler).
    std::string convertTokensToText(std::span<const int> tokenIds) const;

    /// Runs one window: `paddedSamples` (N samples) through the preprocessor
    /// with "audio_length" = `validLength` (N when none), the encoder, and the
    /// decoder over `audioFrames` frames (default: the frames of the valid
    /// length). The "audio_signal" array comes from the shared cache and goes
    /// back to it on every path.
    WindowResult executeMLInferenceWithTimings(std::span<const float> paddedSamples, std::optional<int> validLength,
                                               std::optional<int> audioFrames, TdtDecoderState& decoderState,
                                               int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                               std::optional<Language> language,
                                               std::optional<int> emitTokensAfterGlobalFrame,
                                               std::optional<int> initialTimeIndexOverride, std::stop_token stop = {});

    const ASRConfig& config() const noexcept { return config_; }
    /// The adopted model set, if any.
    std::optional<AsrModels> models() const;

    /// Blocks until the background tasks started so far have finished (for an
    /// orderly shutdown, and for tests that look at the shared cache).
    void waitForBackgroundTasks();

private:
    friend class ChunkProcessor;
    using Clock = std::chrono::steady_clock;

    void adopt(const AsrModels& models);
    bool isAvailableLocked() const;
    void startBackgroundTask(std::function<void()> task);

    /// transcribe(samples) under the lock: opens and closes the progress session.
    ASRResult transcribeLocked(std::span<const float> samples, TdtDecoderState& decoderState,
                               std::optional<Language> language, const std::stop_token& stop,
                               const ChunkProcessor::DecodedChunkLookup* decodedChunks = nullptr);
    ASRResult transcription(std::span<const float> samples, TdtDecoderState& decoderState,
                            std::optional<Language> language, const std::stop_token& stop,
                            const ChunkProcessor::DecodedChunkLookup* decodedChunks);
    /// Runs `body`; above one window of samples inside a progress session that
    /// it finishes, or fails with the body's error.
    ASRResult withProgressSession(std::int64_t sampleCount, const std::function<ASRResult()>& body);
    /// The long-audio path over `source`.
    ASRResult processChunks(const AudioSampleSource& source, Clock::time_point startTime,
                            std::optional<Language> language, const std::stop_token& stop,
                            const ChunkProcessor::DecodedChunkLookup* decodedChunks = nullptr);

    /// One window of `windowSamples` samples holding `samples` followed by zeros.
    /// Does not lock: the caller holds the lock, or (worker 0 of long audio) the
    /// transcription that owns the lock runs it.
    WindowResult runWindow(std::span<const float> samples, std::int64_t windowSamples, std::optional<int> validLength,
                           std::optional<int> audioFrames, TdtDecoderState& decoderState,
                           const WindowDecodeArguments& decodeArguments, const std::stop_token& stop);
    /// runWindow under the lock (the other workers of long audio).
    WindowResult runWindowLocked(std::span<const float> samples, std::int64_t windowSamples,
                                 std::optional<int> validLength, std::optional<int> audioFrames,
                                 TdtDecoderState& decoderState, const WindowDecodeArguments& decodeArguments,
                                 const std::stop_token& stop);

    mutable std::mutex mutex_;
    AppLogger logger_;
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    ml::ModelPtr preprocessorModel_;
    ml::ModelPtr encoderModel_;
    ml::ModelPtr decoderModel_;
    ml::ModelPtr jointModel_;
    std::optional<AsrModels> asrModels_;
    /// Holds the vocabulary; replaced (never changed) by loadModels, so readers
    /// may keep a reference while a window runs.
    std::shared_ptr<const TranscriptAssembler> assembler_;
    /// Shared by the preprocessor and encoder calls; no output backings.
    const ml::PredictionOptions predictionOptions_;
    const std::shared_ptr<ProgressEmitter> progressEmitter_;

    struct BackgroundTask {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex backgroundMutex_;
    std::vector<BackgroundTask> background_;
};

}  // namespace tessarine
