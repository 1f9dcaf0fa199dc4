/*
 * Loads the speech models and turns recordings into text, one engine job at a time on a single
 * worker thread. prepare() must succeed first: it sets manager_ for the worker and prepared_ for
 * startSession(), which reads it under sessionMutex_ without queueing. transcribe() and
 * finishSession() both go through recognise(), differing only in how speech is found and decoded:
 * from scratch, or with what the session's stream gathered during recording.
 */
#include "core/Transcriber.h"

#include <future>

#include "core/Log.h"
#include "core/TextMetrics.h"
#include "core/TranscriberError.h"
#include "asr/DictationStream.h"
#include "audio/SpeechStart.h"
#include "shared/ASRConstants.h"
#include "store/AsrModels.h"

namespace vesperly {

using namespace tessarine;

Transcriber::Transcriber(std::optional<VoiceActivityDetector> voiceActivity) : voiceActivity_(std::move(voiceActivity)) {}
Transcriber::~Transcriber() = default;

// Runs body on the worker and blocks until it is done, so bodies may capture the caller's locals
// by reference. Calling this from the worker itself would deadlock, as the only thread would wait
// for a task queued behind it.
template <class Result, class Body> Result Transcriber::runSerially(Body&& body) {
    std::packaged_task<Result()> task(std::forward<Body>(body));
    std::future<Result> result = task.get_future();
    // The caller waits for the result, so the task may live on its stack.
    executor_.submit([&task] { task(); });
    // Rethrows in the caller whatever the body threw on the worker.
    return result.get();
}

void Transcriber::prepare(const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    runSerially<void>([&] {
        Log::info(QStringLiteral("Corvel: downloadAndLoad starting"));
        const std::filesystem::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3,
                                                                 CorvelEncoderPrecision::int8, progressHandler, stop);
        const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3,
                                                 CorvelEncoderPrecision::int8, progressHandler, stop);
        auto manager = std::make_unique<AsrManager>(ASRConfig::defaults(), std::nullopt);
        manager->loadModels(models);
        // Replaced only after download and loading succeeded; an exception earlier leaves both
        // manager_ and prepared_ as they were.
        manager_ = std::move(manager);
        {
            // Held just for the assignment, so startSession() never waits for a download or a
            // load.
            const std::lock_guard lock(sessionMutex_);
            prepared_ = PreparedModels{manager_->config(), models};
        }
        Log::info(QStringLiteral("Corvel: ready"));
    });
}

namespace {

// Exposes its stream so that finishSession() can reach it after the cast; callers see only the
// base interface.
class DictationSession final : public TranscriptionSession {
public:
    DictationSession(ASRConfig config, AsrModels models, std::optional<VoiceActivityDetector> voiceActivity)
        : stream(std::move(config), std::move(models), std::move(voiceActivity)) {}

    void append(std::span<const float> samples) override { stream.append(samples); }
    void cancel() override { stream.cancel(); }

    DictationStream stream;
};

}  // namespace

std::shared_ptr<TranscriptionSession> Transcriber::startSession() {
    const std::lock_guard lock(sessionMutex_);
    if (!prepared_) return nullptr;
    // The session is given its own config and models values, so a later prepare() replacing
    // prepared_ does not change them.
    return std::make_shared<DictationSession>(prepared_->config, prepared_->models, voiceActivity_);
}

TranscriptionResult Transcriber::transcribe(const SampleBuffer& samples, std::stop_token stop) {
    return runSerially<TranscriptionResult>([&] {
        return recognise(
            samples,
            [&] {
                // Without a detector the range spans the whole recording, from 0 to its size.
                return voiceActivity_ ? speechBounds(*voiceActivity_, samples)
                                      : std::optional<SampleRange>(SampleRange{0, samples.size()});
            },
            [&](std::span<const float> speech, TdtDecoderState& state) {
                return manager_->transcribe(speech, state, std::nullopt, stop);
            });
    });
}

TranscriptionResult Transcriber::finishSession(TranscriptionSession& session, const SampleBuffer& samples,
                                               std::stop_token stop) {
    auto* dictation = dynamic_cast<DictationSession*>(&session);
    // A session of another type holds no stream to draw on, so the full recording is transcribed
    // anew. This happens outside runSerially(), because transcribe() queues its own task.
    if (!dictation) return transcribe(samples, std::move(stop));
    return runSerially<TranscriptionResult>([&] {
        return recognise(
            samples, [&] { return dictation->stream.speechIn(samples); },
            [&](std::span<const float> speech, TdtDecoderState& state) {
                return dictation->stream.recognise(*manager_, speech, state, stop);
            });
    });
}

TranscriptionResult Transcriber::recognise(const SampleBuffer& samples, const SpeechFinder& findSpeech,
                                           const Recognition& recognition) {
    // Comes before either callback runs, because both recognition callbacks dereference manager_.
    if (!manager_) throw TranscriberError::notReady();
    const auto seconds = [](std::size_t count) { return static_cast<double>(count) / ASRConstants::sampleRate; };
    const std::optional<SampleRange> speech = findSpeech();
    if (!speech) {
        Log::info(QString::asprintf("Voice activity: no speech in %.2fs", seconds(samples.size())));
        return TranscriptionResult::noSpeech();
    }
    if (voiceActivity_)
        Log::info(QString::asprintf("Voice activity: speech from %.2fs to %.2fs of %.2fs", seconds(speech->begin),
                                    seconds(speech->end), seconds(samples.size())));
    // Silence before and after costs recognition time and invites the model
    // to hear words in it.
    const std::span<const float> trimmed = std::span<const float>(samples).subspan(speech->begin, speech->size());
    // A view into samples, not a copy: at 16 kHz, a range from 16000 to 48000 gives 32000 samples,
    // logged as 2.00s. The cast matches the %llu format.
    const auto count = static_cast<qulonglong>(trimmed.size());
    Log::info(QString::asprintf("Transcribe: %llu samples (%.2fs)", count,
                                static_cast<double>(count) / ASRConstants::sampleRate));
    // Made anew for each recording, so no decoder context carries over from the previous one.
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult result = recognition(trimmed, state);
    const QString text = QString::fromStdString(result.text);
    // Logs the length only, which keeps the dictated words out of this log line.
    Log::info(QStringLiteral("Transcribe result: %1 chars").arg(userPerceivedLength(text)));
    return TranscriptionResult(text);
}

}  // namespace vesperly
