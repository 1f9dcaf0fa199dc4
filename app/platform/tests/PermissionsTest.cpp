#include "platform/Permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QThread>

#include "DeviceSuite.h"
#include "PasteReceiver.h"

namespace vesperly {
namespace {

using testsupport::spinUntil;
using testsupport::testDesktop;

/// Polls as the controller does until the answer is `expected`.
bool eventuallyAnswers(Permissions& permissions, MicrophoneAuthorization expected) {
    return spinUntil([&] { return permissions.microphoneAuthorization() == expected; });
}

TEST(PermissionsTest, MicrophoneIsAuthorisedWhileTheServerHasARealCaptureSource) {
    Permissions permissions;
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);

    // Only the monitor of an output left: that is no microphone.
    testDesktop().pactl({"set-default-source", testsupport::kMicrophone16k.sinkName() + ".monitor"});
    EXPECT_TRUE(eventuallyAnswers(permissions, MicrophoneAuthorization::denied));
    testDesktop().pactl({"set-default-source", testsupport::kMicrophone16k.name});
    EXPECT_TRUE(eventuallyAnswers(permissions, MicrophoneAuthorization::authorized));
}

TEST(PermissionsTest, MicrophoneIsDeniedWithoutAServer) {
    const std::string server = testDesktop().pulseServer();
    ::setenv("PULSE_SERVER", (testDesktop().root() / "run" / "no-such-socket").c_str(), 1);
    Permissions permissions;
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::denied);
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_TRUE(eventuallyAnswers(permissions, MicrophoneAuthorization::authorized));
}

TEST(PermissionsTest, AHungServerDoesNotHoldTheCaller) {
    Permissions permissions;
    ASSERT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);
    testDesktop().pauseAudio();
    // While the server answers nothing, a poll returns the last answer rather
    // than waiting for the check; the check then runs out and says denied.
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);
    EXPECT_TRUE(eventuallyAnswers(permissions, MicrophoneAuthorization::denied));
    testDesktop().resumeAudio();
    EXPECT_TRUE(eventuallyAnswers(permissions, MicrophoneAuthorization::authorized));
}

TEST(PermissionsTest, RequestAnswersLaterOnTheGuiThread) {
    Permissions permissions;
    std::optional<bool> granted;
    QThread* thread = nullptr;
    permissions.requestMic([&](bool answer) {
        granted = answer;
        thread = QThread::currentThread();
    });
    EXPECT_FALSE(granted.has_value()) << "the answer must come on a later turn of the event loop";
    ASSERT_TRUE(spinUntil([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    EXPECT_EQ(thread, QCoreApplication::instance()->thread());
}

TEST(PermissionsTest, SyntheticInputIsTrustedOnAServerWithXTest) {
    Permissions permissions;
    EXPECT_TRUE(permissions.isAccessibilityTrusted());
    permissions.nudgeAccessibilityRegistration();
    EXPECT_TRUE(permissions.isAccessibilityTrusted());
}

}  // namespace
}  // namespace vesperly
