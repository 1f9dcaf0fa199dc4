#include "core/Transcriber.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "FakeCollaborators.h"
#include "LogLines.h"
#include "core/AppState.h"
#include "core/TranscriberError.h"
#include "store/MLModelConfigurationUtils.h"
#include "testing/StandInFrontEnd.h"
#include "testing/StandInModels.h"
#include "testing/TestEnvironment.h"

namespace vesperly::testing {
namespace {

namespace fs = std::filesystem;
using tessarine::testing::makeCodedAudio;

/// Audio of `samples` samples with codes 3 and 9 at frames 2 and 6.
tessarine::SampleBuffer recording(std::size_t samples) {
    std::vector<int> codes((samples + 1279) / 1280, 0);
    codes[2] = 3;
    codes[6] = 9;
    tessarine::SampleBuffer audio = makeCodedAudio(codes);
    audio.resize(samples);
    return audio;
}

class TranscriberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The complete stand-in set in the default models folder: prepare finds
        // it cached; any request to the hub would fail.
        tessarine::testing::registerStandInFrontEndKinds();
        folder_ = tessarine::MLModelConfigurationUtils::defaultModelsDirectory(tessarine::Repo::corvelV3);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        tessarine::testing::writeStandInModelSet(folder_);
        clearLog();
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    tessarine::testing::ScopedEnv hub_{"REGISTRY_URL", "http://127.0.0.1:9"};
};

TEST_F(TranscriberTest, TranscribeBeforePrepareIsNotReadyAndLogsNothing) {
    Transcriber transcriber;
    try {
        transcriber.transcribe(recording(16000), {});
        ADD_FAILURE() << "no error";
    } catch (const TranscriberError& e) {
        EXPECT_EQ(e.kind(), TranscriberError::Kind::notReady);
    }
    EXPECT_TRUE(loggedLines().isEmpty());
}

TEST_F(TranscriberTest, PreparesFromTheCacheOffTheCallingThreadAndTranscribes) {
    Transcriber transcriber;
    std::mutex mutex;
    std::vector<std::thread::id> handlerThreads;
    std::vector<tessarine::DownloadUtils::DownloadProgress> records;
    transcriber.prepare(
        [&](const tessarine::DownloadUtils::DownloadProgress& p) {
            std::lock_guard lock(mutex);
            handlerThreads.push_back(std::this_thread::get_id());
            records.push_back(p);
        },
        {});
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().fractionCompleted, 1.0);
    for (const std::thread::id id : handlerThreads) EXPECT_NE(id, std::this_thread::get_id());

    EXPECT_EQ(transcriber.transcribe(recording(16000), {}), QStringLiteral("three nine"));
    EXPECT_EQ(transcriber.transcribe(recording(12345), {}), QStringLiteral("three nine"));
    EXPECT_EQ(loggedLines(), (QStringList{"[INFO ] Corvel: downloadAndLoad starting", "[INFO ] Corvel: ready",
                                          "[INFO ] Transcribe: 16000 samples (1.00s)",
                                          "[INFO ] Transcribe result: 10 chars",
                                          "[INFO ] Transcribe: 12345 samples (0.77s)",
                                          "[INFO ] Transcribe result: 10 chars"}));
}

TEST_F(TranscriberTest, EveryRecordingStartsFromAFreshDecoderState) {
    Transcriber transcriber;
    transcriber.prepare({}, {});
    // A fresh state primes the prediction network once before decoding; a
    // carried-over state would skip that run.
    std::vector<std::int64_t> runs;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t before = tessarine::testing::decoderRunCount();
        transcriber.transcribe(recording(16000), {});
        runs.push_back(tessarine::testing::decoderRunCount() - before);
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
}

TEST_F(TranscriberTest, FailedPreparationPassesTheEngineErrorAndStaysUnprepared) {
    fs::remove(folder_ / "corvel_vocab.json");
    Transcriber transcriber;
    // The networks are all there, so nothing is fetched; loading misses the vocabulary.
    try {
        transcriber.prepare({}, {});
        ADD_FAILURE() << "no error";
    } catch (const tessarine::Error& e) {
        EXPECT_EQ(e.description(), "ASR model 'corvel_vocab.json' not found at: " + (folder_ / "corvel_vocab.json").string());
    }
    EXPECT_THROW(transcriber.transcribe(recording(16000), {}), TranscriberError);
    EXPECT_EQ(loggedLines(), QStringList{"[INFO ] Corvel: downloadAndLoad starting"});
}

TEST_F(TranscriberTest, CallsRunOneAtATimeInTheirOrder) {
    Transcriber transcriber;
    std::promise<void> preparing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool signalled = false;
    std::jthread preparer([&] {
        transcriber.prepare(
            [&](const tessarine::DownloadUtils::DownloadProgress&) {
                if (signalled) return;
                signalled = true;
                preparing.set_value();
                released.wait();
            },
            {});
    });
    preparing.get_future().wait();
    // Issued while prepare is under way: it waits for prepare instead of failing.
    std::future<QString> text = std::async(std::launch::async, [&] { return transcriber.transcribe(recording(16000), {}); });
    // Give the call time to arrive while prepare still holds: a transcriber
    // that ran it at once would fail it as not ready. Not a timing assertion.
    EXPECT_EQ(text.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "transcribe finished while prepare was still under way";
    release.set_value();
    EXPECT_EQ(text.get(), QStringLiteral("three nine"));
}

TEST_F(TranscriberTest, StopRequestCancelsTheRecognition) {
    Transcriber transcriber;
    transcriber.prepare({}, {});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(transcriber.transcribe(recording(16000), stop.get_token()), tessarine::CancellationError);
    EXPECT_EQ(transcriber.transcribe(recording(16000), {}), QStringLiteral("three nine"));
}

// Quitting while a long recording is recognised stops the recognition: the
// controller's stop request reaches the engine, which gives up after the window
// it is on instead of running through the remaining ones.
TEST_F(TranscriberTest, QuittingDuringALongRecognitionCancelsIt) {
    Fakes fakes;
    fakes.bundle.transcriber = std::make_unique<Transcriber>();
    // Five minutes: about two dozen windows of the long-audio path.
    const std::vector<int> codes = tessarine::testing::spacedCodes(5 * 60 * 1000 / 80);
    fakes.recorder->samples = tessarine::testing::makeCodedAudio(codes);
    auto state = std::make_unique<AppState>(std::move(fakes.bundle));
    state->loadModelIfNeeded();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->modelStatus() == ModelStatus::ready(); }, 60000));

    tessarine::testing::resetFrontEndProbe();
    fakes.shortcuts->press();
    fakes.shortcuts->release();
    ASSERT_EQ(state->phase(), TranscriptionPhase::transcribing());
    while (tessarine::testing::encoderRunCount() == 0) std::this_thread::yield();
    clearLog();
    state.reset();  // what quitting does

    const std::int64_t windows = tessarine::testing::encoderRunCount();
    EXPECT_LT(windows, 12) << "the recognition ran on after the stop";
    EXPECT_EQ(loggedLines(), QStringList{"[ERROR] Transcription failed: The operation was cancelled."});
    std::printf("windows recognised before the stop took effect: %lld\n", static_cast<long long>(windows));
}

}  // namespace
}  // namespace vesperly::testing
