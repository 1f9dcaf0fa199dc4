/*
 * Runs the recorder against the test desktop's audio server: a tone is played into a virtual
 * microphone and the samples that stop() returns are measured. startCapturing() waits for the
 * stream to deliver, playTone() plays and lets the last fragments arrive, and then findTone() and
 * frequencyWithin() judge length and pitch. Failures come later through a callback, which
 * startAndWaitForFailure() turns into a return value. The tests share one desktop and its server,
 * so a test that pauses, stops or redirects the server also has to bring it back, and the order of
 * those steps matters.
 */
#include "platform/Recorder.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QThread>
#include <cmath>

#include "DeviceSuite.h"
#include "PasteReceiver.h"
#include "WavFile.h"
#include "core/RecorderError.h"

namespace vesperly {
namespace {

using namespace std::chrono_literals;
using testsupport::spinFor;
using testsupport::spinUntil;
using testsupport::testDesktop;
using testsupport::VirtualMicrophone;

constexpr double kToneFrequency = 440;
constexpr double kToneAmplitude = 0.5;
// A sine of peak 0.5 passes 0.1 about 73 µs after its zero crossing, a little over one sample at
// 16 kHz. The measured tone therefore loses a sample or two at its ends, far less than the 80
// samples the tests allow.
constexpr float kToneThreshold = 0.1f;

/// Where the tone is in a recording: the first and last sample above the threshold.
struct ToneSpan {
    std::size_t first = 0;
    std::size_t last = 0;
    // Both ends count: first 100 and last 199 give 100. A recording without a tone leaves both at
    // 0 and gives 0, and so does a single loud sample.
    std::size_t length() const { return last > first ? last - first + 1 : 0; }
};

// The quiet samples around the zero crossings inside the tone do not end the span, because `last`
// moves on with the next loud one. For the same reason a dropout in the middle does not shorten
// it.
ToneSpan findTone(const tessarine::SampleBuffer& samples) {
    ToneSpan span;
    bool found = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < kToneThreshold) continue;
        if (!found) span.first = i;
        span.last = i;
        found = true;
    }
    return span;
}

// Counts upward zero crossings: n of them enclose n - 1 periods. A 1 s tone has its middle 8000
// samples searched, about 220 crossings, so being one sample off at an end shifts the result by
// less than 0.1 Hz. An empty span has begin equal to end and gives 0, and so does a single
// crossing, which would otherwise divide by zero.
double frequencyWithin(const tessarine::SampleBuffer& samples, ToneSpan span) {
    // The middle half of the tone, away from its edges.
    const std::size_t begin = span.first + span.length() / 4;
    const std::size_t end = span.first + span.length() * 3 / 4;
    std::size_t crossings = 0, first = 0, last = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    return crossings < 2 ? 0 : (crossings - 1) * 16000.0 / static_cast<double>(last - first);
}

/// Starts `recorder` and waits until its stream delivers audio.
::testing::AssertionResult startCapturing(Recorder& recorder) {
    recorder.start();
    if (!recorder.isRunning()) return ::testing::AssertionFailure() << "start() left the recorder stopped";
    // The wait also ends when the recorder stops by itself, so a failed start is seen at once.
    // That is why isCapturing() is asked again afterwards: the wait alone does not tell the two
    // endings apart.
    if (spinUntil([&] { return recorder.isCapturing() || !recorder.isRunning(); }) && recorder.isCapturing())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the capture did not get going";
}

/// Starts `recorder` and waits for the failure it reports later.
std::optional<RecorderError> startAndWaitForFailure(Recorder& recorder) {
    std::optional<RecorderError> failure;
    // The handler gets an exception_ptr, and rethrowing it is the way to get back to its type.
    // Another type fails the test here and leaves `failure` empty.
    recorder.setOnFailure([&](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const RecorderError& e) {
            failure = e;
        } catch (...) {
            ADD_FAILURE() << "not a RecorderError";
        }
    });
    recorder.start();
    EXPECT_TRUE(recorder.isRunning()) << "start() returns at once, running until it knows better";
    spinUntil([&] { return failure.has_value(); }, 10s);
    // The handler refers to the local `failure`, so it has to be removed before this function
    // returns; the recorder lives on in the caller and may fail again.
    recorder.setOnFailure({});
    return failure;
}

class RecorderTest : public ::testing::Test {
protected:
    // A format test leaves another default source behind, so the default is set anew before each
    // test.
    void SetUp() override { useMicrophone(testsupport::kMicrophone16k); }

    void useMicrophone(const VirtualMicrophone& microphone) {
        microphone_ = microphone;
        // The tests name no source to the recorder; the server's default decides what it records.
        testDesktop().pactl({"set-default-source", microphone.name});
    }

    /// Plays a tone into the current microphone and waits until it has been played.
    void playTone(double seconds) {
        // Rate and channels follow from the microphone's name, so a file made earlier can be
        // played again. Frequency and amplitude are not in the name: if they were to vary between
        // calls, they would have to be added.
        const auto file = testDesktop().root() / ("tone-" + microphone_.name + "-" + std::to_string(seconds) + ".wav");
        if (!std::filesystem::exists(file))
            testsupport::writeSineWav(file, microphone_.rate, microphone_.channels, seconds, kToneFrequency,
                                      kToneAmplitude);
        testsupport::ChildProcess player = testDesktop().play(microphone_, file);
        ASSERT_TRUE(spinUntil([&] { return !player.running(); }, 20s)) << "the tone did not finish playing";
        // The last fragments are still on their way from the server.
        spinFor(300ms);
    }

    VirtualMicrophone microphone_;
};

class RecorderFormatTest : public RecorderTest, public ::testing::WithParamInterface<VirtualMicrophone> {};

// Whatever the source's rate and channels, a 1 s tone comes out as 16000 mono
// samples at its own pitch, and each block's level reaches the GUI thread.
TEST_P(RecorderFormatTest, ConvertsTheSourceTo16kHzMonoAndReportsLevels) {
    useMicrophone(GetParam());
    Recorder recorder;
    std::vector<float> levels;
    bool levelsOnGuiThread = true;
    recorder.setOnLevel([&](float level) {
        levels.push_back(level);
        // Once false this stays false, so a single call on another thread is enough to fail the
        // test.
        levelsOnGuiThread = levelsOnGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });

    ASSERT_TRUE(startCapturing(recorder));
    playTone(1.0);
    const tessarine::SampleBuffer samples = recorder.stop();
    EXPECT_FALSE(recorder.isRunning());

    const ToneSpan tone = findTone(samples);
    // 80 samples are 5 ms. A 48 kHz source passed on unconverted would give 48000 samples here,
    // and its pitch would come out as a third, about 147 Hz.
    EXPECT_NEAR(static_cast<double>(tone.length()), 16000.0, 80.0);
    EXPECT_NEAR(frequencyWithin(samples, tone), kToneFrequency, 2.0);

    ASSERT_FALSE(levels.empty());
    EXPECT_TRUE(levelsOnGuiThread);
    // A sine of peak 0.5 has an RMS of 0.354, -9 dBFS: level 0.82.
    const float loudest = *std::max_element(levels.begin(), levels.end());
    EXPECT_NEAR(loudest, 0.82f, 0.02f);
    EXPECT_EQ(*std::min_element(levels.begin(), levels.end()), 0.0f) << "the silence around the tone";
}

INSTANTIATE_TEST_SUITE_P(Sources, RecorderFormatTest,
                         ::testing::Values(testsupport::kMicrophone48kStereo, testsupport::kMicrophone44k,
                                           testsupport::kMicrophone16k),
                         [](const ::testing::TestParamInfo<VirtualMicrophone>& param) { return param.param.name; });

TEST_F(RecorderTest, StartWhileRunningKeepsTheFirstRecording) {
    Recorder recorder;
    ASSERT_TRUE(startCapturing(recorder));
    playTone(0.5);
    // Had this second start() begun a new recording, the tone played before it would be gone; 0.5
    // s at 16 kHz gives the 8000 samples expected below.
    recorder.start();
    const tessarine::SampleBuffer samples = recorder.stop();
    EXPECT_NEAR(static_cast<double>(findTone(samples).length()), 8000.0, 80.0);
}

TEST_F(RecorderTest, StopWithoutStartAndStopRightAfterStartReturnNothingOld) {
    Recorder recorder;
    EXPECT_TRUE(recorder.stop().empty());
    ASSERT_TRUE(startCapturing(recorder));
    playTone(0.5);
    ASSERT_FALSE(recorder.stop().empty());

    recorder.start();
    const tessarine::SampleBuffer immediate = recorder.stop();
    // At most the one fragment that may have arrived between the two calls; none of the tone.
    EXPECT_LT(immediate.size(), 1600u);
    EXPECT_EQ(findTone(immediate).length(), 0u);
    EXPECT_TRUE(recorder.stop().empty());
}

TEST_F(RecorderTest, WithoutAServerStartFailsWithTheServersTextAndALaterStartWorks) {
    // Kept to be put back below, where the same recorder has to connect with the restored address.
    const std::string server = testDesktop().pulseServer();
    ::setenv("PULSE_SERVER", (testDesktop().root() / "run" / "no-such-socket").c_str(), 1);
    Recorder recorder;
    const std::optional<RecorderError> failure = startAndWaitForFailure(recorder);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), RecorderError::Kind::engineStart);
    EXPECT_EQ(failure->platformDescription(), "Connection refused");
    EXPECT_EQ(failure->textualForm(), QStringLiteral("engineStart(\"Connection refused\")"));
    EXPECT_EQ(failure->description(), "no audio server is running");
    EXPECT_FALSE(recorder.isRunning());

    ::setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_TRUE(startCapturing(recorder)) << "a press reconnects at once";
    recorder.stop();
}

TEST_F(RecorderTest, AServerThatAnswersNothingFailsStartWithTimeout) {
    Recorder recorder;
    ASSERT_TRUE(startCapturing(recorder));
    recorder.stop();
    testDesktop().pauseAudio();
    const std::optional<RecorderError> failure = startAndWaitForFailure(recorder);
    // Resumed before the first assertion that can leave the test, so that a failure here does not
    // leave the server paused for the tests that follow.
    testDesktop().resumeAudio();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), RecorderError::Kind::engineStart);
    EXPECT_EQ(failure->platformDescription(), "Timeout");
    EXPECT_EQ(failure->description(), "the audio server did not answer within 2 s");
    EXPECT_FALSE(recorder.isRunning());
    EXPECT_TRUE(startCapturing(recorder));
    recorder.stop();
}

TEST_F(RecorderTest, AStopBeforeTheCaptureGetsGoingEndsItWithoutAFailure) {
    Recorder recorder;
    testDesktop().pauseAudio();
    bool failed = false;
    recorder.setOnFailure([&](const std::exception_ptr&) { failed = true; });
    recorder.start();
    spinFor(300ms);
    EXPECT_TRUE(recorder.stop().empty());
    // Waits past the moment at which the connection attempt would have timed out; a timeout still
    // pending after stop() would set `failed` in this time.
    spinFor(Recorder::kServerTimeout + 500ms);
    testDesktop().resumeAudio();
    EXPECT_FALSE(failed) << "a stopped recording has nothing to report";
    EXPECT_FALSE(recorder.isRunning());
}

// Runs last in this file: it restarts the audio server.
TEST_F(RecorderTest, AServerThatGoesAwayEndsTheRecordingWithWhatWasCaptured) {
    Recorder recorder;
    ASSERT_TRUE(startCapturing(recorder));
    playTone(0.5);
    testDesktop().stopAudio();
    // Gives the loss of the server time to reach the recorder before stop() asks for what was
    // captured.
    spinFor(200ms);
    const tessarine::SampleBuffer samples = recorder.stop();
    EXPECT_NEAR(static_cast<double>(findTone(samples).length()), 8000.0, 80.0);

    // The server is still down here, so a new start has to fail, and the same recorder has to work
    // again after startAudio().
    const std::optional<RecorderError> failure = startAndWaitForFailure(recorder);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->description(), "no audio server is running");
    testDesktop().startAudio();
    EXPECT_TRUE(startCapturing(recorder));
    recorder.stop();
}

}  // namespace
}  // namespace vesperly
