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
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopTestMain.h"
#include "HttpServer.h"
#include "KeyboardUser.h"
#include "ModelMirror.h"
#include "PasteReceiver.h"
#include "WordErrorRate.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() { return desktopWith48kMicrophone(); }

}  // namespace vesperly::testsupport

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesperly::testsupport::ChildProcess;
using vesperly::testsupport::KeyboardUser;
using vesperly::testsupport::PasteReceiver;
using vesperly::testsupport::spinFor;
using vesperly::testsupport::spinUntil;
using vesperly::testsupport::testDesktop;

const fs::path kSource = PROJECT_SOURCE_DIR;
const fs::path kDemoModel = kSource / "models" / "corvel-tdt-0.6b-v3";
/// The cache folder the application downloads the v3 model set into.
constexpr const char* kModelFolder = "corvel-tdt-0.6b-v3";
constexpr const char* kOnboardingTitle = "Welcome to Vesperly";
/// An espeak-ng voice variant kept out of the demo model's training.
constexpr const char* kVoice = "en-us+m3";

// Held-out sentences (models/testset) spoken by a held-out voice: about 3 s,
// and about 10 s.
constexpr const char* kShortSentence = "If happiness is in your destiny, you need not be in a hurry.";
constexpr const char* kLongSentence =
    "The executioner is, I hear, very expert, and my neck is very slender. "
    "I can't die until the government finds a safe place to bury my liver. "
    "Honk if you are against noise pollution.";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The word error rate a few dictated sentences may reach: the demo model's
/// measured rate on its held-out espeak-ng voices plus two standard errors of a rate estimated
/// from `words` words, since so few words vary far more than the test set's 284.
double allowedWordErrorRate(int words) {
    const auto expected = nlohmann::json::parse(readFile(kSource / "models" / "testset" / "expected.json"));
    const double rate = expected.at("groups").at("espeak-ng").get<double>();
    return rate + expected.at("margin").get<double>() + 2 * std::sqrt(rate * (1 - rate) / std::max(words, 1));
}

/// The messages of the application's log file, in order, without their times
/// and level tags.
std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    std::istringstream lines(readFile(testDesktop().root() / "state" / "Vesperly" / "debug.log"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tag = line.find("] ");
        if (tag != std::string::npos) messages.push_back(line.substr(tag + 2));
    }
    return messages;
}

bool logHas(const std::string& prefix, std::size_t from = 0) {
    const auto messages = logMessages();
    for (std::size_t i = from; i < messages.size(); ++i)
        if (messages[i].starts_with(prefix)) return true;
    return false;
}

/// Whether `prefixes` appear in this order among the log messages from `from` on.
::testing::AssertionResult logShowsInOrder(const std::vector<std::string>& prefixes, std::size_t from) {
    const auto messages = logMessages();
    std::size_t next = 0;
    for (std::size_t i = from; i < messages.size() && next < prefixes.size(); ++i)
        if (messages[i].starts_with(prefixes[next])) ++next;
    if (next == prefixes.size()) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << "missing \"" << prefixes[next] << "\" (in order) among:\n";
    for (std::size_t i = from; i < messages.size(); ++i) out << "  " << messages[i] << "\n";
    return ::testing::AssertionFailure() << out.str();
}

class DictationEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kDemoModel / "corvel_vocab.json")) return;
        // models/ holds the demo model as the application's cache lays it out,
        // so the mirror serves it as it is, as the run script does.
        mirror_ = std::make_unique<tessarine::cli::ModelMirror>(kDemoModel.parent_path());
        server_ = std::make_unique<vesperly::http::HttpServer>(
            [](const vesperly::http::HttpRequest& request, vesperly::http::HttpResponder& responder) {
                (*mirror_)(request, responder);
            });
        startVesperly();
    }

    static void TearDownTestSuite() {
        app_.reset();
        if (server_) server_->stop();
        server_.reset();
        mirror_.reset();
    }

    void SetUp() override {
        if (!fs::exists(kDemoModel / "corvel_vocab.json"))
            GTEST_SKIP() << "no demo model in " << kDemoModel << " (tools/train makes it)";
        ASSERT_TRUE(app_ && app_->running()) << "vesperly is not running; its output:\n" << appOutput();
    }

    static void startVesperly() {
        ChildProcess::Options options;
        options.argv = {VESPERLY_PATH};
        options.environment = {"REGISTRY_URL=" + server_->baseURL(), "TESSARINE_LOG_LEVEL=info"};
        options.logFile = testDesktop().root() / "logs" / "vesperly.log";
        app_ = std::make_unique<ChildProcess>(options);
    }

    static std::string appOutput() { return readFile(testDesktop().root() / "logs" / "vesperly.log"); }

    /// Waits for the model to be ready after a launch; the download and the
    /// first load of an instrumented build take a while.
    static ::testing::AssertionResult waitUntilReady() {
        if (spinUntil([] { return logHas("Corvel: ready"); }, 240s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no \"Corvel: ready\"; the application said:\n" << appOutput();
    }

    /// Holds the key below Esc while `speech` plays into the microphone (or for
    /// `hold` when there is none), then releases it; returns the moment of the release.
    Clock::time_point holdKey(const fs::path& speech, std::chrono::milliseconds hold = 0ms) {
        const std::size_t before = logMessages().size();
        user_.press(KeyboardUser::kKeyBelowEscape);
        EXPECT_TRUE(spinUntil([&] { return logHas("startRecording: ", before); }, 10s)) << "the press started nothing";
        if (!speech.empty()) {
            // The recorder is running once the controller logged the start; give
            // the capture stream a moment before the first word.
            spinFor(300ms);
            ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech);
            EXPECT_TRUE(spinUntil([&] { return !player.running(); }, 60s)) << "the speech did not finish playing";
            spinFor(400ms);
        } else {
            spinFor(hold);
        }
        user_.release(KeyboardUser::kKeyBelowEscape);
        return Clock::now();
    }

    /// Dictates `sentence` into a fresh receiver window and checks the log;
    /// prints the time from release to the pasted text and returns the word errors.
    vesperly::testing::WordErrors dictate(const std::string& sentence, const std::string& name) {
        const fs::path speech = testDesktop().makeSpeech(sentence, name + ".wav", kVoice);
        PasteReceiver receiver(testDesktop());
        user_.focus(receiver.windowId());
        EXPECT_EQ(user_.focusedWindow(), receiver.windowId());
        const std::size_t logStart = logMessages().size();

        const Clock::time_point released = holdKey(speech);
        if (!spinUntil([&] { return receiver.pasteCount() > 0 && !receiver.text().isEmpty(); }, 120s)) {
            ADD_FAILURE() << "nothing was pasted; the application said:\n" << appOutput();
            return vesperly::testing::wordErrors(sentence, "");
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
        const std::string heard = receiver.text().toStdString();
        const auto errors = vesperly::testing::wordErrors(sentence, heard);
        std::cout << "figure=release_to_paste utterance=" << name << " ms=" << ms << " wer=" << errors.rate()
                  << " words=" << errors.referenceWords << "\n  said:  " << sentence << "\n  heard: " << heard
                  << std::endl;
        EXPECT_TRUE(logShowsInOrder({"startRecording: phase=idle modelStatus=ready mic=true",
                                     "stopAndTranscribe: captured ", "Transcribe: ", "Transcribe result: ",
                                     "Paste: axTrusted=true chars="},
                                    logStart));
        return errors;
    }

    static inline std::unique_ptr<tessarine::cli::ModelMirror> mirror_;
    static inline std::unique_ptr<vesperly::http::HttpServer> server_;
    static inline std::unique_ptr<ChildProcess> app_;
    KeyboardUser user_{testDesktop().display()};
};

TEST_F(DictationEndToEnd, FirstLaunchDownloadsTheModelWhileOnboardingShows) {
    // Onboarding opens at once, with the model still missing.
    ASSERT_TRUE(spinUntil([&] { return user_.seesWindowTitled(kOnboardingTitle); }, 60s))
        << "no onboarding window; the application said:\n"
        << appOutput();
    ASSERT_TRUE(waitUntilReady());
    EXPECT_TRUE(logShowsInOrder({"Corvel: downloadAndLoad starting", "Corvel: ready"}, 0));
    // The set came from the mirror into the private cache, file for file.
    const fs::path cache = testDesktop().root() / "data" / "Tessarine" / "Models" / kModelFolder;
    for (const char* name : {"Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
                             "Decoder.mlmodelc/coremldata.bin", "JointDecisionv3.mlmodelc/coremldata.bin",
                             "corvel_vocab.json"}) {
        ASSERT_TRUE(fs::exists(cache / name)) << name;
        EXPECT_EQ(fs::file_size(cache / name), fs::file_size(kDemoModel / name)) << name;
    }
    EXPECT_GT(server_->requestCount(), 5u);
    // Both permissions hold in this desktop, so onboarding has reached its last
    // step and stays up until the user closes it.
    EXPECT_TRUE(user_.seesWindowTitled(kOnboardingTitle));
}

TEST_F(DictationEndToEnd, HoldingTheKeyWhileSpeakingPastesWhatWasSaid) {
    ASSERT_TRUE(waitUntilReady());
    vesperly::testing::WordErrors errors = dictate(kShortSentence, "short");
    errors += dictate(kLongSentence, "long");
    std::cout << "word error rate of the dictations " << errors.rate() << " over " << errors.referenceWords
              << " words" << std::endl;
    EXPECT_LE(errors.rate(), allowedWordErrorRate(errors.referenceWords));
}

TEST_F(DictationEndToEnd, AHalfSecondPressPastesNothing) {
    ASSERT_TRUE(waitUntilReady());
    PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    const std::size_t logStart = logMessages().size();
    holdKey({}, 500ms);
    ASSERT_TRUE(spinUntil([&] { return logHas("Audio too short (", logStart); }, 20s))
        << "no too-short line; the application said:\n"
        << appOutput();
    spinFor(1500ms);
    EXPECT_EQ(receiver.pasteCount(), 0);
    EXPECT_TRUE(receiver.text().isEmpty()) << receiver.text().toStdString();
    EXPECT_FALSE(logHas("Transcribe: ", logStart));
}

// Two seconds of silence: the voice-activity check finds no speech, so the
// recording is not recognised and nothing is pasted.
TEST_F(DictationEndToEnd, ASilentHoldPastesNothing) {
    ASSERT_TRUE(waitUntilReady());
    PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    const std::size_t logStart = logMessages().size();
    holdKey({}, 2000ms);
    ASSERT_TRUE(spinUntil([&] { return logHas("No speech detected", logStart); }, 30s))
        << "no \"No speech detected\"; the application said:\n"
        << appOutput();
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
    ASSERT_FALSE(user_.seesWindowTitled(kOnboardingTitle));
    const std::size_t logStart = logMessages().size();
    const Clock::time_point started = Clock::now();
    startVesperly();
    ASSERT_TRUE(spinUntil([&] { return logHas("Corvel: ready", logStart); }, 240s)) << appOutput();
    // Start-up decides once the microphone has answered, 3 s after the start at
    // the latest; a window would be up well within a second after that.
    spinFor(std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(started + 4s - Clock::now())));
    EXPECT_FALSE(user_.seesWindowTitled(kOnboardingTitle));
    EXPECT_FALSE(user_.seesWindowTitled("Settings"));
    // It is up and listening all the same.
    PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    const std::size_t pressStart = logMessages().size();
    holdKey({}, 300ms);
    EXPECT_TRUE(spinUntil([&] { return logHas("startRecording: phase=idle modelStatus=ready mic=true", pressStart); },
                          10s))
        << appOutput();
}

TEST_F(DictationEndToEnd, InDevModeATapTypesTheKeysCharacter) {
    // Dev mode is read at start: switch it on in the settings file and start again.
    app_->stop();
    const fs::path settings = testDesktop().root() / "config" / "Vesperly" / "Vesperly.conf";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "[General]\ndevModeEnabled=true\n";
    startVesperly();
    const std::size_t logStart = logMessages().size();
    ASSERT_TRUE(spinUntil([&] { return logHas("Corvel: ready", logStart); }, 240s)) << appOutput();

    PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    ASSERT_EQ(user_.focusedWindow(), receiver.windowId());
    user_.press(KeyboardUser::kKeyBelowEscape);
    spinFor(80ms);
    user_.release(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(spinUntil([&] { return receiver.text() == QStringLiteral("`"); }, 10s))
        << "the receiver holds \"" << receiver.text().toStdString() << "\"";
    EXPECT_FALSE(logHas("startRecording: ", logStart));

    // A hold still dictates.
    const fs::path speech = testDesktop().makeSpeech(kShortSentence, "devmode.wav", kVoice);
    holdKey(speech);
    ASSERT_TRUE(spinUntil([&] { return receiver.pasteCount() > 0; }, 120s)) << appOutput();
    EXPECT_TRUE(logShowsInOrder({"startRecording: ", "stopAndTranscribe: captured ", "Paste: axTrusted=true"},
                                logStart));
}

}  // namespace
