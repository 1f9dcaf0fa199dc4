#include "core/Transcriber.h"

#include <future>

#include "core/Log.h"
#include "core/TextMetrics.h"
#include "core/TranscriberError.h"
#include "shared/ASRConstants.h"
#include "store/AsrModels.h"

namespace vesperly {

using namespace tessarine;

Transcriber::Transcriber(std::optional<VoiceActivityDetector> voiceActivity) : voiceActivity_(std::move(voiceActivity)) {}
Transcriber::~Transcriber() = default;

template <class Result, class Body> Result Transcriber::runSerially(Body&& body) {
    std::packaged_task<Result()> task(std::forward<Body>(body));
    std::future<Result> result = task.get_future();
    // The caller waits for the result, so the task may live on its stack.
    executor_.submit([&task] { task(); });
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
        manager_ = std::move(manager);
        Log::info(QStringLiteral("Corvel: ready"));
    });
}

TranscriptionResult Transcriber::transcribe(const SampleBuffer& samples, std::stop_token stop) {
    return runSerially<TranscriptionResult>([&]() -> TranscriptionResult {
        if (!manager_) throw TranscriberError::notReady();
        const auto seconds = [](std::size_t count) { return static_cast<double>(count) / ASRConstants::sampleRate; };
        const std::optional<SampleRange> speech =
            voiceActivity_ ? voiceActivity_->speechSpan(samples) : std::optional<SampleRange>(SampleRange{0, samples.size()});
        if (!speech) {
            Log::info(QString::asprintf("Voice activity: no speech in %.2fs", seconds(samples.size())));
            return TranscriptionResult::noSpeech();
        }
        if (voiceActivity_)
            Log::info(QString::asprintf("Voice activity: speech from %.2fs to %.2fs of %.2fs", seconds(speech->begin),
                                        seconds(speech->end), seconds(samples.size())));
        // Silence before and after costs recognition time and invites the model
        // to hear words in it.
        const SampleBuffer trimmed(samples.begin() + static_cast<std::ptrdiff_t>(speech->begin),
                                   samples.begin() + static_cast<std::ptrdiff_t>(speech->end));
        const auto count = static_cast<qulonglong>(trimmed.size());
        Log::info(QString::asprintf("Transcribe: %llu samples (%.2fs)", count,
                                    static_cast<double>(count) / ASRConstants::sampleRate));
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult result = manager_->transcribe(trimmed, state, std::nullopt, stop);
        const QString text = QString::fromStdString(result.text);
        Log::info(QStringLiteral("Transcribe result: %1 chars").arg(userPerceivedLength(text)));
        return TranscriptionResult(text);
    });
}

}  // namespace vesperly
