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

TEST(PermissionsTest, MicrophoneIsAuthorisedWhileTheServerHasARealCaptureSource) {
    Permissions permissions;
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);

    // Only the monitor of an output left: that is no microphone.
    testDesktop().pactl({"set-default-source", testsupport::kMicrophone16k.sinkName() + ".monitor"});
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::denied);
    testDesktop().pactl({"set-default-source", testsupport::kMicrophone16k.name});
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);
}

TEST(PermissionsTest, MicrophoneIsDeniedWithoutAServer) {
    const std::string server = testDesktop().pulseServer();
    ::setenv("PULSE_SERVER", (testDesktop().root() / "run" / "no-such-socket").c_str(), 1);
    Permissions permissions;
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::denied);
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);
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
