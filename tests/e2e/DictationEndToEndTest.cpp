// The whole product as a user gets it: the vesperly executable started in a
// private desktop (Xvfb, PulseAudio with a virtual microphone, a temporary
// HOME) with no speech model installed, the bundled demo model served by the
// model mirror on 127.0.0.1. First launch downloads and loads the model while
// the onboarding window is up; then the key below Esc is held through XTEST
// while espeak-ng speech plays into the microphone, and the transcript must
// arrive in a focused receiver window.
//
// The suite runs as one process, in order: the first launch is what the later
// tests dictate into.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "DesktopTestMain.h"
#include "DictationHarness.h"
#include "PasteReceiver.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() { return desktopWith48kMicrophone(); }

}  // namespace vesperly::testsupport

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesperly::e2e;
using vesperly::testsupport::KeyboardUser;
using vesperly::testsupport::PasteReceiver;
using vesperly::testsupport::spinFor;
using vesperly::testsupport::spinUntil;
using vesperly::testsupport::testDesktop;

const fs::path kSource = PROJECT_SOURCE_DIR;
const fs::path kDemoModel = kSource / "models" / kModelFolder;

// Held-out sentences (models/testset) spoken by a held-out voice: about 3 s,
// and about 10 s.
constexpr const char* kShortSentence = "If happiness is in your destiny, you need not be in a hurry.";
constexpr const char* kLongSentence =
    "The executioner is, I hear, very expert, and my neck is very slender. "
    "I can't die until the government finds a safe place to bury my liver. "
    "Honk if you are against noise pollution.";

class DictationEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kDemoModel / "corvel_vocab.json")) return;
        // models/ holds the demo model as the application's cache lays it out,
        // so the mirror serves it as it is, as the run script does.
        app_ = std::make_unique<MirroredApp>(kDemoModel.parent_path());
        app_->start();
    }

    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override {
        if (!fs::exists(kDemoModel / "corvel_vocab.json"))
            GTEST_SKIP() << "no demo model in " << kDemoModel << " (tools/train makes it)";
        ASSERT_TRUE(app_ && app_->running()) << "vesperly is not running; its output:\n"
                                             << (app_ ? app_->output() : std::string());
    }

    static inline std::unique_ptr<MirroredApp> app_;
    DictatingUser user_;
};

TEST_F(DictationEndToEnd, FirstLaunchDownloadsTheModelWhileOnboardingShows) {
    // Onboarding opens at once, with the model still missing.
    ASSERT_TRUE(spinUntil([&] { return user_.keyboard().seesWindowTitled(kOnboardingTitle); }, 60s))
        << "no onboarding window; the application said:\n"
        << app_->output();
    ASSERT_TRUE(app_->waitUntilReady());
    EXPECT_TRUE(logShowsInOrder({"Corvel: downloadAndLoad starting", "Corvel: ready"}, 0));
    // The set came from the mirror into the private cache, file for file.
    for (const char* name : {"Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
                             "Decoder.mlmodelc/coremldata.bin", "JointDecisionv3.mlmodelc/coremldata.bin",
                             "corvel_vocab.json"}) {
        ASSERT_TRUE(fs::exists(modelCache() / name)) << name;
        EXPECT_EQ(fs::file_size(modelCache() / name), fs::file_size(kDemoModel / name)) << name;
    }
    EXPECT_GT(app_->requestCount(), 5u);
    // Both permissions hold in this desktop, so onboarding has reached its last
    // step and stays up until the user closes it.
    EXPECT_TRUE(user_.keyboard().seesWindowTitled(kOnboardingTitle));
}

TEST_F(DictationEndToEnd, HoldingTheKeyWhileSpeakingPastesWhatWasSaid) {
    ASSERT_TRUE(app_->waitUntilReady());
    vesperly::testing::WordErrors errors = user_.dictate(*app_, kShortSentence, "short");
    errors += user_.dictate(*app_, kLongSentence, "long");
    std::cout << "word error rate of the dictations " << errors.rate() << " over " << errors.referenceWords
              << " words" << std::endl;
    EXPECT_LE(errors.rate(), allowedWordErrorRate(errors.referenceWords));
}

// About 20 s of speech: longer than one recognition window, so the windows that
// are complete while the key is still held are recognised meanwhile.
TEST_F(DictationEndToEnd, ADictationLongerThanOneWindowPastesWhatWasSaid) {
    ASSERT_TRUE(app_->waitUntilReady());
    std::istringstream words(readFile(kSource / "models" / "testset" / "long.txt"));
    std::string sentences;
    int count = 0;
    for (std::string word; count < 60 && words >> word; ++count) sentences += (sentences.empty() ? "" : " ") + word;
    const vesperly::testing::WordErrors errors = user_.dictate(*app_, sentences, "over_one_window");
    // What this guards is the joining of windows recognised while recording:
    // a window lost at a border shows as a run of missing words, one taken
    // twice as a run of extra words. The model's own accuracy on this text is
    // the golden tests' business (its substitutions alone come near the
    // espeak-ng bound the short dictations use).
    EXPECT_LE(errors.deletions, errors.referenceWords / 4) << "words lost";
    EXPECT_LE(errors.insertions, errors.referenceWords / 4) << "words doubled";
    EXPECT_LE(errors.rate(), 0.75);
}

TEST_F(DictationEndToEnd, AHalfSecondPressPastesNothing) {
    ASSERT_TRUE(app_->waitUntilReady());
    PasteReceiver receiver(testDesktop());
    user_.keyboard().focus(receiver.windowId());
    const std::size_t logStart = logMessages().size();
    user_.holdKey({}, 500ms);
    ASSERT_TRUE(spinUntil([&] { return logHas("Audio too short (", logStart); }, 20s))
        << "no too-short line; the application said:\n"
        << app_->output();
    spinFor(1500ms);
    EXPECT_EQ(receiver.pasteCount(), 0);
    EXPECT_TRUE(receiver.text().isEmpty()) << receiver.text().toStdString();
    EXPECT_FALSE(logHas("Transcribe: ", logStart));
}

// Two seconds of silence: the voice-activity check finds no speech, so the
// recording is not recognised and nothing is pasted.
TEST_F(DictationEndToEnd, ASilentHoldPastesNothing) {
    ASSERT_TRUE(app_->waitUntilReady());
    PasteReceiver receiver(testDesktop());
    user_.keyboard().focus(receiver.windowId());
    const std::size_t logStart = logMessages().size();
    user_.holdKey({}, 2000ms);
    ASSERT_TRUE(spinUntil([&] { return logHas("No speech detected", logStart); }, 30s))
        << "no \"No speech detected\"; the application said:\n"
        << app_->output();
    spinFor(1000ms);
    EXPECT_EQ(receiver.pasteCount(), 0);
    EXPECT_TRUE(receiver.text().isEmpty()) << receiver.text().toStdString();
    EXPECT_FALSE(logHas("Transcribe: ", logStart));
    EXPECT_FALSE(logHas("Paste: ", logStart));
}

// The everyday start: model in the cache, microphone and synthetic input
// there. Vesperly comes up in the tray only; no window opens.
TEST_F(DictationEndToEnd, AStartWithEverythingInPlaceOpensNoWindow) {
    app_->stop();
    ASSERT_FALSE(user_.keyboard().seesWindowTitled(kOnboardingTitle));
    const std::size_t logStart = logMessages().size();
    const Clock::time_point started = Clock::now();
    app_->start();
    ASSERT_TRUE(spinUntil([&] { return logHas("Corvel: ready", logStart); }, 240s)) << app_->output();
    // Start-up decides once the microphone has answered, 3 s after the start at
    // the latest; a window would be up well within a second after that.
    spinFor(std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(started + 4s - Clock::now())));
    EXPECT_FALSE(user_.keyboard().seesWindowTitled(kOnboardingTitle));
    EXPECT_FALSE(user_.keyboard().seesWindowTitled("Settings"));
    // It is up and listening all the same.
    PasteReceiver receiver(testDesktop());
    user_.keyboard().focus(receiver.windowId());
    const std::size_t pressStart = logMessages().size();
    user_.holdKey({}, 300ms);
    EXPECT_TRUE(spinUntil([&] { return logHas("startRecording: phase=idle modelStatus=ready mic=true", pressStart); },
                          10s))
        << app_->output();
}

TEST_F(DictationEndToEnd, InDevModeATapTypesTheKeysCharacter) {
    // Dev mode is read at start: switch it on in the settings file and start again.
    app_->stop();
    const fs::path settings = testDesktop().root() / "config" / "Vesperly" / "Vesperly.conf";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "[General]\ndevModeEnabled=true\n";
    const std::size_t logStart = logMessages().size();
    app_->start();
    ASSERT_TRUE(app_->waitUntilReady(logStart));

    PasteReceiver receiver(testDesktop());
    user_.keyboard().focus(receiver.windowId());
    ASSERT_EQ(user_.keyboard().focusedWindow(), receiver.windowId());
    user_.keyboard().press(KeyboardUser::kKeyBelowEscape);
    spinFor(80ms);
    user_.keyboard().release(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(spinUntil([&] { return receiver.text() == QStringLiteral("`"); }, 10s))
        << "the receiver holds \"" << receiver.text().toStdString() << "\"";
    EXPECT_FALSE(logHas("startRecording: ", logStart));

    // A hold still dictates.
    const fs::path speech = testDesktop().makeSpeech(kShortSentence, "devmode.wav", kHeldOutVoice);
    user_.holdKey(speech);
    ASSERT_TRUE(spinUntil([&] { return receiver.pasteCount() > 0; }, 120s)) << app_->output();
    EXPECT_TRUE(logShowsInOrder({"startRecording: ", "stopAndTranscribe: captured ", "Paste: axTrusted=true"},
                                logStart));
}

}  // namespace
