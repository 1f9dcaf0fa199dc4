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
#include "audio/AudioConverter.h"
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

/// The stand-in models read 1 kHz tone bursts, which hold no speech; the tests
/// of recognition itself pass recordings whole (no voice-activity check).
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
    Transcriber transcriber(std::nullopt);
    try {
        transcriber.transcribe(recording(16000), {});
        ADD_FAILURE() << "no error";
    } catch (const TranscriberError& e) {
        EXPECT_EQ(e.kind(), TranscriberError::Kind::notReady);
    }
    EXPECT_TRUE(loggedLines().isEmpty());
}

TEST_F(TranscriberTest, PreparesFromTheCacheOffTheCallingThreadAndTranscribes) {
    Transcriber transcriber(std::nullopt);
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

    EXPECT_EQ(transcriber.transcribe(recording(16000), {}).text, QStringLiteral("three nine"));
    EXPECT_EQ(transcriber.transcribe(recording(12345), {}).text, QStringLiteral("three nine"));
    EXPECT_EQ(loggedLines(), (QStringList{"[INFO ] Corvel: downloadAndLoad starting", "[INFO ] Corvel: ready",
                                          "[INFO ] Transcribe: 16000 samples (1.00s)",
                                          "[INFO ] Transcribe result: 10 chars",
                                          "[INFO ] Transcribe: 12345 samples (0.77s)",
                                          "[INFO ] Transcribe result: 10 chars"}));
}

TEST_F(TranscriberTest, EveryRecordingStartsFromAFreshDecoderState) {
    Transcriber transcriber(std::nullopt);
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
    Transcriber transcriber(std::nullopt);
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
    Transcriber transcriber(std::nullopt);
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
    std::future<QString> text =
        std::async(std::launch::async, [&] { return transcriber.transcribe(recording(16000), {}).text; });
    // Give the call time to arrive while prepare still holds: a transcriber
    // that ran it at once would fail it as not ready. Not a timing assertion.
    EXPECT_EQ(text.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "transcribe finished while prepare was still under way";
    release.set_value();
    EXPECT_EQ(text.get(), QStringLiteral("three nine"));
}

TEST_F(TranscriberTest, StopRequestCancelsTheRecognition) {
    Transcriber transcriber(std::nullopt);
    transcriber.prepare({}, {});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(transcriber.transcribe(recording(16000), stop.get_token()), tessarine::CancellationError);
    EXPECT_EQ(transcriber.transcribe(recording(16000), {}).text, QStringLiteral("three nine"));
}

// A recording handed over while it is made comes out as the finished recording
// would, with the same log lines.
TEST_F(TranscriberTest, ASessionGivesWhatTheFinishedRecordingGives) {
    Transcriber transcriber(std::nullopt);
    EXPECT_EQ(transcriber.startSession(), nullptr) << "a session before the model is ready";
    transcriber.prepare({}, {});
    const tessarine::SampleBuffer audio = tessarine::testing::makeCodedAudio(tessarine::testing::spacedCodes(470));
    ASSERT_GT(audio.size(), 600000u);

    clearLog();
    const TranscriptionResult whole = transcriber.transcribe(audio, {});
    const QStringList wholeLines = loggedLines();
    ASSERT_FALSE(whole.text.isEmpty());

    const std::shared_ptr<TranscriptionSession> session = transcriber.startSession();
    ASSERT_NE(session, nullptr);
    for (std::size_t at = 0; at < audio.size(); at += 320) {
        session->append(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    }
    clearLog();
    const TranscriptionResult streamed = transcriber.finishSession(*session, audio, {});
    EXPECT_EQ(streamed.text, whole.text);
    EXPECT_EQ(loggedLines(), wholeLines);
}

// With the voice-activity check: silence is never recognised, and speech is
// passed on without the silence around it.
TEST_F(TranscriberTest, SilenceIsNotRecognisedAndSpeechIsTrimmed) {
    Transcriber transcriber;
    transcriber.prepare({}, {});
    clearLog();

    const std::int64_t before = tessarine::testing::decoderRunCount();
    const TranscriptionResult silent = transcriber.transcribe(tessarine::SampleBuffer(32000, 0.0f), {});
    EXPECT_FALSE(silent.speechDetected);
    EXPECT_TRUE(silent.text.isEmpty());
    EXPECT_EQ(tessarine::testing::decoderRunCount(), before) << "silence reached recognition";

    tessarine::testing::TempDir dir;
    const fs::path wav = dir.path() / "speech.wav";
    const std::string command = "espeak-ng -w '" + wav.string() + "' 'Please send the report.'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    tessarine::SampleBuffer speech = tessarine::AudioConverter().resampleAudioFile(wav);
    const std::size_t spoken = speech.size();
    speech.insert(speech.begin(), 24000, 0.0f);  // 1.5 s of silence before
    speech.resize(speech.size() + 24000, 0.0f);  // and after
    EXPECT_TRUE(transcriber.transcribe(speech, {}).speechDetected);

    const QStringList lines = loggedLines();
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("[INFO ] Voice activity: no speech in 2.00s"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[INFO ] Voice activity: speech from 1."))) << lines[1].toStdString();
    // Recognised: the speech with some padding, not the three seconds of silence.
    const QString transcribed = lines[2].section(u' ', 3, 3);
    EXPECT_GT(transcribed.toULongLong(), spoken / 2) << lines[2].toStdString();
    EXPECT_LT(transcribed.toULongLong(), spoken + 16000) << lines[2].toStdString();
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
