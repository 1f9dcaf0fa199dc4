/*
 * Checks how Permissions reports the microphone and synthetic input against the live audio server
 * of the test desktop. Status reads return what is already known, so the tests spin the event loop
 * until the expected value shows, while requestMic delivers its answer through a callback. The
 * tests change state that outlives them, namely the default source, PULSE_SERVER and the paused
 * audio server, and put it back because the others start by expecting VirtualMic.
 */
#include "platform/Permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QThread>

#include "DeviceSuite.h"
#include "MicrophoneStatusPrinter.h"
#include "PasteReceiver.h"

namespace vesperly {
namespace {

using namespace std::chrono_literals;
using testsupport::spinUntil;
using testsupport::testDesktop;

const MicrophoneStatus kVirtualMic = MicrophoneStatus::available(QStringLiteral("VirtualMic"));

/// Reads as the controller's poll does (no waiting) until the answer is `expected`.
bool eventuallyReads(Permissions& permissions, const MicrophoneStatus& expected) {
    // Each turn reads the status afresh, so values passed through while connecting are tolerated
    // and only the final match counts.
    return spinUntil([&] { return permissions.microphoneStatus() == expected; });
}

/// Checks again and waits for the answer.
std::optional<MicrophoneStatus> checkAgain(Permissions& permissions) {
    std::optional<MicrophoneStatus> answer;
    permissions.requestMic([&](const MicrophoneStatus& status) { answer = status; });
    // If no answer arrives, the result stays empty; an empty optional equals no status, so the
    // caller's comparison fails.
    spinUntil([&] { return answer.has_value(); });
    return answer;
}

// The default source is followed through the server's events: a change shows
// without any poll or reconnection, and the change handler hears of it.
TEST(PermissionsTest, TheMicrophoneFollowsTheDefaultSource) {
    Permissions permissions;
    int changes = 0;
    permissions.setOnMicrophoneChange([&] { ++changes; });
    ASSERT_TRUE(eventuallyReads(permissions, kVirtualMic)) << ::testing::PrintToString(permissions.microphoneStatus());

    // Only the monitor of an output left: that is no microphone.
    const int before = changes;
    // Changed from outside the object under test, so only the server's event can bring the news.
    testDesktop().pactl({"set-default-source", testsupport::kMicrophone16k.sinkName() + ".monitor"});
    EXPECT_TRUE(eventuallyReads(permissions, MicrophoneStatus::noMicrophone(
                                                 QStringLiteral("Monitor of Null Output"))))
        << ::testing::PrintToString(permissions.microphoneStatus());
    // Compared with the count taken earlier, since connecting may already have called the handler.
    EXPECT_TRUE(spinUntil([&] { return changes > before; })) << "the change handler was not told";
    testDesktop().pactl({"set-default-source", testsupport::kMicrophone16k.name});
    EXPECT_TRUE(eventuallyReads(permissions, kVirtualMic));
}

TEST(PermissionsTest, WithoutAServerTheMicrophoneSaysSoAndACheckFindsItBack) {
    // Kept as a copy because the variable is overwritten next, before the object is built, so that
    // its first connection meets the missing socket.
    const std::string server = testDesktop().pulseServer();
    ::setenv("PULSE_SERVER", (testDesktop().root() / "run" / "no-such-socket").c_str(), 1);
    Permissions permissions;
    EXPECT_TRUE(eventuallyReads(permissions, MicrophoneStatus::noServer()));
    EXPECT_EQ(permissions.microphoneStatus().problem(), QStringLiteral("Audio server not running"));

    ::setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_EQ(checkAgain(permissions), kVirtualMic) << "a check reconnects at once";
}

TEST(PermissionsTest, AFrozenServerIsNotAnsweringAndNeverHoldsTheCaller) {
    Permissions permissions;
    ASSERT_TRUE(eventuallyReads(permissions, kVirtualMic));
    testDesktop().pauseAudio();
    // No event loop turn lies between the pause and this read, so it must return the last known
    // status.
    EXPECT_EQ(permissions.microphoneStatus(), kVirtualMic) << "reads answer from what is known";

    std::optional<MicrophoneStatus> answer;
    permissions.requestMic([&](const MicrophoneStatus& status) { answer = status; });
    EXPECT_FALSE(answer.has_value()) << "the answer comes later, on the event loop";
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, MicrophoneStatus::notAnswering());
    // The failed check also replaces the stored status, so later reads agree with the callback.
    EXPECT_EQ(permissions.microphoneStatus(), MicrophoneStatus::notAnswering());

    testDesktop().resumeAudio();
    // The question it was asked is answered as soon as it thaws.
    EXPECT_TRUE(eventuallyReads(permissions, kVirtualMic));
}

TEST(PermissionsTest, ACheckAnswersLaterOnTheGuiThread) {
    Permissions permissions;
    std::optional<MicrophoneStatus> answer;
    QThread* thread = nullptr;
    permissions.requestMic([&](const MicrophoneStatus& status) {
        answer = status;
        thread = QThread::currentThread();
    });
    EXPECT_FALSE(answer.has_value()) << "the answer must come on a later turn of the event loop";
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, kVirtualMic);
    EXPECT_EQ(thread, QCoreApplication::instance()->thread());
}

TEST(PermissionsTest, ACheckOutlivedByItsSessionReportsNothing) {
    auto session = std::make_shared<PulseSession>("test");
    testDesktop().pauseAudio();
    // Declared outside the inner block, so a late callback would still write to a live variable.
    // The block destroys Permissions with its request pending, while the test's own pointer keeps
    // the session alive.
    bool answered = false;
    {
        Permissions permissions(session);
        permissions.requestMic([&](const MicrophoneStatus&) { answered = true; });
    }
    // Waits half a second past the answer timeout with the server still paused, long enough for a
    // timeout report to show up if one were delivered.
    testsupport::spinFor(PulseSession::kAnswerTimeout + 500ms);
    testDesktop().resumeAudio();
    EXPECT_FALSE(answered);
}

TEST(PermissionsTest, SyntheticInputIsTrustedOnAServerWithXTest) {
    Permissions permissions;
    EXPECT_TRUE(permissions.isAccessibilityTrusted());
    // The nudge must leave an already trusted state as it is.
    permissions.nudgeAccessibilityRegistration();
    EXPECT_TRUE(permissions.isAccessibilityTrusted());
}

}  // namespace
}  // namespace vesperly
