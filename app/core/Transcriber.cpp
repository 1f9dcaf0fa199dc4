#include "core/Transcriber.h"

#include <future>

#include "core/Log.h"
#include "core/TextMetrics.h"
#include "core/TranscriberError.h"
#include "shared/ASRConstants.h"
#include "store/AsrModels.h"

namespace vesperly {

using namespace tessarine;

Transcriber::Transcriber() = default;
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

QString Transcriber::transcribe(const SampleBuffer& samples, std::stop_token stop) {
    return runSerially<QString>([&] {
        if (!manager_) throw TranscriberError::notReady();
        const auto count = static_cast<qulonglong>(samples.size());
        Log::info(QString::asprintf("Transcribe: %llu samples (%.2fs)", count,
                                    static_cast<double>(count) / ASRConstants::sampleRate));
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult result = manager_->transcribe(samples, state, std::nullopt, stop);
        const QString text = QString::fromStdString(result.text);
        Log::info(QStringLiteral("Transcribe result: %1 chars").arg(userPerceivedLength(text)));
        return text;
    });
}

}  // namespace vesperly
