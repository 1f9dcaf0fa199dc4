// Push-to-talk through the real device chain: the key below Esc held through
// XTEST, the microphone recorded from a private audio server while speech
// plays into it, the dictation controller deciding, and the paste arriving in
// a focused receiver window. Only recognition is replaced: a stand-in
// transcriber answers "Hello" for audio that carries speech energy and
// nothing for silence.
#include <X11/keysym.h>
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "DesktopTestMain.h"
#include "FakeCollaborators.h"
#include "KeyboardUser.h"
#include "LogLines.h"
#include "OpenMenu.h"
#include "PasteReceiver.h"
#include "StallMeter.h"
#include "core/AppState.h"
#include "platform/LinuxDevices.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() { return desktopWith48kMicrophone(); }

}  // namespace vesperly::testsupport

namespace vesperly {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::KeyboardUser;
using testsupport::spinFor;
using testsupport::spinUntil;
using testsupport::testDesktop;

constexpr float kSpeechRms = 0.01f;

float rms(const tessarine::SampleBuffer& samples, std::size_t begin, std::size_t end) {
    end = std::min(end, samples.size());
    if (begin >= end) return 0;
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
    return static_cast<float>(std::sqrt(sum / double(end - begin)));
}

class DevicesEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { speech_ = testDesktop().makeSpeech("hello world", "speech.wav"); }

    void SetUp() override {
        testing::Fakes fakes;
        addLinuxDevices(fakes.bundle, QCoreApplication::applicationFilePath());
        fakes.transcriber->transcribeBehaviour = [this](const tessarine::SampleBuffer& samples, std::stop_token) {
            const std::lock_guard lock(mutex_);
            heard_ = samples;
            return rms(samples, 0, samples.size()) > kSpeechRms ? QStringLiteral("  Hello\n") : QStringLiteral(" ");
        };
        state_ = std::make_unique<AppState>(std::move(fakes.bundle));
        QObject::connect(state_.get(), &AppState::phaseChanged, [this] {
            const auto kind = state_->phase().kind();
            if (kind == TranscriptionPhase::Kind::recording) recordingStarted_ = Clock::now();
            if (kind != TranscriptionPhase::Kind::recording && recordingStarted_ && !recordingStopped_)
                recordingStopped_ = Clock::now();
        });
        state_->loadModelIfNeeded();
        ASSERT_TRUE(spinUntil([&] { return state_->modelStatus().kind() == ModelStatus::Kind::ready; }));
        ASSERT_TRUE(spinUntil([&] { return state_->micGranted(); })) << "the microphone was not seen as available";
        ASSERT_TRUE(state_->accessibilityGranted());

        receiver_ = std::make_unique<testsupport::PasteReceiver>(testDesktop());
        user_.focus(receiver_->windowId());
        ASSERT_EQ(user_.focusedWindow(), receiver_->windowId());
        testing::clearLog();
    }

    void TearDown() override {
        state_.reset();
        receiver_.reset();
    }

    /// Holds the key below Esc for `hold` after the recording has started,
    /// playing `sound` from `soundAfter` on, then releases it.
    void holdKey(std::chrono::milliseconds hold, const std::filesystem::path& sound = {},
                 std::chrono::milliseconds soundAfter = 0ms) {
        recordingStarted_.reset();
        recordingStopped_.reset();
        user_.press(KeyboardUser::kKeyBelowEscape);
        ASSERT_TRUE(spinUntil([&] { return recordingStarted_.has_value(); })) << "the key press started nothing";
        std::optional<testsupport::ChildProcess> player;
        if (!sound.empty()) {
            spinFor(soundAfter);
            player.emplace(testDesktop().play(testDesktop().options().microphones.front(), sound));
        }
        spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *recordingStarted_ + hold - Clock::now()));
        user_.release(KeyboardUser::kKeyBelowEscape);
        ASSERT_TRUE(spinUntil([&] { return recordingStopped_.has_value(); })) << "the key release stopped nothing";
    }

    tessarine::SampleBuffer heard() {
        const std::lock_guard lock(mutex_);
        return heard_;
    }

    double recordedSeconds() const {
        return std::chrono::duration<double>(*recordingStopped_ - *recordingStarted_).count();
    }

    static inline std::filesystem::path speech_;
    KeyboardUser user_{testDesktop().display()};
    std::unique_ptr<AppState> state_;
    std::unique_ptr<testsupport::PasteReceiver> receiver_;
    std::optional<Clock::time_point> recordingStarted_;
    std::optional<Clock::time_point> recordingStopped_;
    std::mutex mutex_;
    tessarine::SampleBuffer heard_;
};

TEST_F(DevicesEndToEndTest, HoldingTheKeyWhileSpeakingRecordsItAndPastesTheText) {
    holdKey(2500ms, speech_, 500ms);
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Hello"; })) << receiver_->text().toStdString();

    const tessarine::SampleBuffer samples = heard();
    const double seconds = recordedSeconds();
    EXPECT_GE(seconds, 2.5);
    // As many samples as the key was held, at 16 kHz; the slack covers how late
    // the GUI thread may see the start and the release on a busy machine.
    EXPECT_NEAR(static_cast<double>(samples.size()), seconds * 16000, 0.1 * seconds * 16000);
    // Silence until the speech starts 0.5 s in; speech well above it afterwards.
    const float leadIn = rms(samples, 0, 4800);
    const float spoken = rms(samples, 8000, samples.size());
    EXPECT_LT(leadIn, 0.001f);
    EXPECT_GT(spoken, kSpeechRms);
    EXPECT_GT(spoken, 20 * leadIn);
    std::printf("held %.2f s: %zu samples (%.2f s at 16 kHz), lead-in RMS %.5f, speech RMS %.4f\n", seconds,
                samples.size(), samples.size() / 16000.0, leadIn, spoken);

    // A key typed after the paste arrives after it: nothing else came in between.
    const unsigned z = user_.keycodeOf('z');
    user_.press(z);
    user_.release(z);
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Helloz"; })) << receiver_->text().toStdString();
    EXPECT_EQ(receiver_->pasteCount(), 1);
    EXPECT_EQ(testing::loggedLines().filter(QStringLiteral("Paste: axTrusted")),
              QStringList{QStringLiteral("[INFO ] Paste: axTrusted=true chars=5")});
    ASSERT_TRUE(spinUntil([] { return testing::loggedLines().contains("[INFO ] Paste: the window took the text"); }));
}

TEST_F(DevicesEndToEndTest, ASilentPressPastesNothing) {
    holdKey(1500ms);
    ASSERT_TRUE(spinUntil([&] { return testing::loggedLines().contains("[INFO ] Empty transcript — nothing to paste"); }))
        << testing::loggedLines().join('\n').toStdString();
    EXPECT_LT(rms(heard(), 0, heard().size()), 0.001f);

    const unsigned z = user_.keycodeOf('z');
    user_.press(z);
    user_.release(z);
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "z"; })) << receiver_->text().toStdString();
    EXPECT_EQ(receiver_->pasteCount(), 0);
    EXPECT_TRUE(testing::loggedLines().filter(QStringLiteral("Paste: ")).isEmpty());
}

TEST_F(DevicesEndToEndTest, InToggleModeOnePressStartsAndTheNextOneStops) {
    state_->setRecordingMode(RecordingMode::toggle);
    user_.press(KeyboardUser::kKeyBelowEscape);
    user_.release(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(spinUntil([&] { return state_->phase() == TranscriptionPhase::recording(); }));
    testsupport::ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech_);
    ASSERT_TRUE(spinUntil([&] { return !player.running(); }));
    spinFor(300ms);
    EXPECT_EQ(state_->phase(), TranscriptionPhase::recording()) << "the release did not stop it";
    user_.press(KeyboardUser::kKeyBelowEscape);
    user_.release(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Hello"; })) << receiver_->text().toStdString();
    state_->setRecordingMode(RecordingMode::hold);
}

TEST_F(DevicesEndToEndTest, EscapeWhileRecordingCancelsAndPastesNothing) {
    user_.press(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(spinUntil([&] { return state_->phase() == TranscriptionPhase::recording(); }));
    testsupport::ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech_);
    spinFor(1200ms);
    const unsigned escape = user_.keycodeOf(XK_Escape);
    user_.press(escape);
    user_.release(escape);
    ASSERT_TRUE(spinUntil([&] { return state_->phase() == TranscriptionPhase::idle(); }));
    user_.release(KeyboardUser::kKeyBelowEscape);
    spinFor(500ms);
    EXPECT_TRUE(testing::loggedLines().contains("[INFO ] Recording cancelled"));
    EXPECT_TRUE(testing::loggedLines().filter(QStringLiteral("stopAndTranscribe")).isEmpty());
    EXPECT_EQ(receiver_->text(), "");
    // Esc is the user's again: it reaches the focused window.
    EXPECT_TRUE(user_.grabKey(escape));
    user_.ungrabKey(escape);
}

// The tray's menu opening mid-hold takes the keyboard and swallows the
// release: the recording ends all the same, and the microphone with it.
TEST_F(DevicesEndToEndTest, AReleaseSwallowedByAKeyboardGrabStillEndsTheRecording) {
    user_.press(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(spinUntil([&] { return state_->phase() == TranscriptionPhase::recording(); }));
    testsupport::ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech_);
    spinFor(1500ms);
    testsupport::OpenMenu menu;
    ASSERT_TRUE(menu.holdsTheKeyboard());
    user_.release(KeyboardUser::kKeyBelowEscape);
    const bool ended = spinUntil([&] { return state_->phase() != TranscriptionPhase::recording(); });
    menu.close();
    ASSERT_TRUE(ended) << "the recording went on after the key was released";
    EXPECT_TRUE(testing::loggedLines().contains(
        "[INFO ] Shortcut: the release of X key code 49 went elsewhere; the key is up"));
}

// A frozen audio server (SIGSTOP: it accepts connections but answers nothing)
// must not freeze the application: key presses, the permission poll and a
// re-check of the microphone all leave the GUI thread free. The bound is a
// responsiveness check, generous against the 2 s a blocking call would take.
TEST_F(DevicesEndToEndTest, AFrozenAudioServerNeverHoldsTheGuiThread) {
    testsupport::StallMeter meter;
    meter.start();
    testDesktop().pauseAudio();

    // A short press ends before the server could have answered.
    holdKey(300ms);
    ASSERT_TRUE(spinUntil([&] { return state_->phase() == TranscriptionPhase::idle(); }));
    // A long one: the recording gives up after 2 s and says why.
    user_.press(KeyboardUser::kKeyBelowEscape);
    const bool failed = spinUntil([&] { return state_->phase().kind() == TranscriptionPhase::Kind::error; }, 10s);
    user_.release(KeyboardUser::kKeyBelowEscape);
    ASSERT_TRUE(failed) << state_->phase().toString().toStdString();
    EXPECT_EQ(state_->phase(),
              TranscriptionPhase::error(QStringLiteral("Recording failed: the audio server did not answer within 2 s")));
    EXPECT_THAT(testing::loggedLines(), ::testing::Contains("[ERROR] Recording failed: engineStart(\"Timeout\")"));

    // "Check again" finds the server stuck; the poll keeps running meanwhile.
    state_->requestMicrophone();
    ASSERT_TRUE(spinUntil([&] { return state_->microphone() == MicrophoneStatus::notAnswering(); }, 10s));
    EXPECT_EQ(state_->microphoneProblem(), QStringLiteral("Audio server not answering"));
    spinFor(AppState::kPermissionPollInterval + 200ms);
    meter.stop();
    testDesktop().resumeAudio();

    std::printf("figure=gui_stall_frozen_audio_server longest_ms=%.1f longest_without_cpu_queueing_ms=%.1f ticks=%d\n",
                meter.longestStall().count(), meter.longestBlocked().count(), meter.ticks());
    EXPECT_LT(meter.longestBlocked().count(), 50.0);

    // Thawed, the server answers the questions it was asked and all is well again.
    state_->requestMicrophone();
    EXPECT_TRUE(spinUntil([&] { return state_->micGranted(); }, 10s));
    holdKey(1500ms);
    EXPECT_TRUE(spinUntil([&] { return state_->phase() == TranscriptionPhase::idle(); }));
}

}  // namespace
}  // namespace vesperly
