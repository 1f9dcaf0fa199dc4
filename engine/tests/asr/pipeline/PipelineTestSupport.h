#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/ASRError.h"
#include "asr/AsrManager.h"
#include "shared/AppLogger.h"
#include "testing/RecordingLogSink.h"
#include "testing/StandInFrontEnd.h"

namespace tessarine::pipelinetest {

/// A manager over the stand-in models, with the shared cache settled.
inline std::unique_ptr<AsrManager> makeManager(ASRConfig config = ASRConfig::defaults(),
                                               AsrModelVersion version = AsrModelVersion::v3,
                                               const testing::FrontEndOptions& options = {}) {
    auto manager = std::make_unique<AsrManager>(std::move(config), testing::makeStandInModels(version, options));
    manager->waitForBackgroundTasks();
    return manager;
}

inline ASRConfig configWith(int parallelChunkConcurrency, bool melChunkContext = true, int streamingThreshold = 480000) {
    const ASRConfig& d = ASRConfig::defaults();
    return ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, parallelChunkConcurrency, d.streamingEnabled,
                     streamingThreshold, melChunkContext, d.dualDecodeArbitration);
}

/// `frames` frames of coded audio (codes every 4th frame), cut to `samples`.
inline std::vector<float> codedSamples(std::size_t samples, std::vector<int>* codes = nullptr) {
    const int frames = static_cast<int>((samples + 1279) / 1280);
    std::vector<int> c = testing::spacedCodes(frames);
    std::vector<float> audio = testing::makeCodedAudio(c);
    audio.resize(samples);
    if (codes) *codes = std::move(c);
    return audio;
}

/// Every value of a stream until its end; the error's description when it ends with one.
struct StreamContents {
    std::vector<double> values;
    std::optional<std::string> error;
};

inline StreamContents drain(ProgressStream& stream) {
    StreamContents contents;
    try {
        while (auto v = stream.next()) contents.values.push_back(*v);
    } catch (const std::exception& e) {
        contents.error = e.what();
    }
    return contents;
}

/// Installs a recording log sink for the life of the object.
class LogRecorder {
public:
    LogRecorder() : sink_(std::make_shared<testing::RecordingLogSink>()), previous_(setUnifiedLogSink(sink_)) {}
    ~LogRecorder() { setUnifiedLogSink(previous_); }
    std::vector<std::string> messages(AppLogger::Level level) { return sink_->messages(level); }

private:
    std::shared_ptr<testing::RecordingLogSink> sink_;
    std::shared_ptr<UnifiedLogSink> previous_;
};

/// Runs `body`, expecting an ASRError of `kind` with `description`.
inline void expectASRError(const std::function<void()>& body, ASRError::Kind kind, const std::string& description) {
    try {
        body();
        ADD_FAILURE() << "no error; expected " << description;
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.description(), description);
    }
}

}  // namespace tessarine::pipelinetest
