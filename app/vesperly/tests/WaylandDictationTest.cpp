// Dictation in a Wayland session, headless: sway with its headless backend and
// software renderer, a Qt receiver window on Wayland, the microphone from a
// private audio server. The key is the control command (`vesperly --ptt`, the
// real executable) through the instance socket; the text goes through the
// compositor's data-control clipboard and virtual keyboard. Only recognition
// is replaced by a stand-in.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <chrono>
#include <filesystem>
#include <optional>

#include "DesktopTestMain.h"
#include "FakeCollaborators.h"
#include "LogLines.h"
#include "PasteReceiver.h"
#include "SingleInstance.h"
#include "core/AppState.h"
#include "core/CommandShortcutFacility.h"
#include "platform/LinuxDevices.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() {
    TestDesktop::Options options;
    options.x11 = false;
    options.wayland = true;
    return options;
}

}  // namespace vesperly::testsupport

namespace vesperly {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::spinFor;
using testsupport::spinUntil;
using testsupport::testDesktop;

const QString kSpoken = QStringLiteral("Hello from Wayland");

class WaylandDictationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Fakes fakes;
        session_ = addLinuxDevices(fakes.bundle, QCoreApplication::applicationFilePath());
        fakes.transcriber->transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) { return kSpoken; };
        state_ = std::make_unique<AppState>(std::move(fakes.bundle));
        state_->loadModelIfNeeded();
        ASSERT_TRUE(spinUntil([&] { return state_->modelStatus().kind() == ModelStatus::Kind::ready; }));
        ASSERT_TRUE(spinUntil([&] { return state_->micGranted(); })) << "the microphone was not seen as available";

        instance_ = std::make_unique<SingleInstance>(runDirectory());
        ASSERT_TRUE(instance_->claim());
        instance_->setCommandHandler([this](PttCommand command) {
            session_.commands->command(command);
            return QString();
        });
        testing::clearLog();
    }

    void TearDown() override {
        instance_.reset();
        state_.reset();
    }

    static QString runDirectory() { return QString::fromStdString((testDesktop().root() / "run").string()); }

    /// Runs `vesperly --ptt <word>` in the desktop (runtime directory `run`)
    /// while this process serves the socket; its exit status.
    static std::optional<int> ptt(const std::string& word, const std::filesystem::path& run = {}) {
        ChildProcess::Options options;
        options.argv = {VESPERLY_PATH, "--ptt", word};
        options.environment = testDesktop().environment();
        if (!run.empty()) options.environment.push_back("XDG_RUNTIME_DIR=" + run.string());
        options.logFile = testDesktop().root() / "logs" / "ptt.log";
        ChildProcess command(options);
        spinUntil([&] { return !command.running(); }, 20s);
        return command.waitForExit(0ms);
    }

    /// One request line straight to the socket; the answer line.
    static QByteArray rawRequest(const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(runDirectory() + QStringLiteral("/vesperly.socket"));
        if (!socket.waitForConnected(2000)) return "no connection";
        socket.write(bytes);
        socket.flush();
        QByteArray reply;
        spinUntil([&] {
            reply += socket.readAll();
            return reply.contains('\n') || socket.state() == QLocalSocket::UnconnectedState;
        });
        return reply.trimmed();
    }

    bool recording() const { return state_->phase().kind() == TranscriptionPhase::Kind::recording; }

    LinuxSession session_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<SingleInstance> instance_;
};

TEST_F(WaylandDictationTest, TheControlCommandDictatesIntoAWaylandWindow) {
    EXPECT_EQ(session_.backends, (SessionBackends{DisplaySession::wayland, QStringLiteral("control command"),
                                                  QStringLiteral("virtual keyboard"), QStringLiteral("data control")}));
    ASSERT_NE(session_.commands, nullptr);
    EXPECT_TRUE(state_->accessibilityGranted());

    testsupport::PasteReceiver receiver(testDesktop());
    const std::filesystem::path speech = testDesktop().makeSpeech("hello world", "speech.wav");
    ASSERT_EQ(ptt("start"), 0);
    ASSERT_TRUE(spinUntil([&] { return recording(); })) << "the start command started nothing";
    ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech);
    ASSERT_TRUE(spinUntil([&] { return !player.running(); }, 30s));
    spinFor(300ms);
    ASSERT_EQ(ptt("stop"), 0);

    ASSERT_TRUE(spinUntil([&] { return receiver.text() == kSpoken; }, 30s))
        << "the receiver holds \"" << receiver.text().toStdString() << "\"; the log:\n"
        << testing::loggedLines().join('\n').toStdString();
    EXPECT_THAT(testing::loggedLines().join('\n').toStdString(),
                ::testing::AllOf(::testing::HasSubstr("Control: ptt start"), ::testing::HasSubstr("Paste: axTrusted=true"),
                                 ::testing::HasSubstr("Paste: the window took the text")));
}

TEST_F(WaylandDictationTest, BadRequestsAreRefusedAndNeverLeaveARecording) {
    EXPECT_EQ(rawRequest("ptt jump\n"), "error unknown request");
    EXPECT_EQ(rawRequest("ptt start now\n"), "error unknown request");
    EXPECT_EQ(rawRequest(QByteArray(200, 'x')), "error request too long");
    EXPECT_EQ(rawRequest(QByteArray("\xff\x00\x01\n", 4)), "error unknown request");
    EXPECT_EQ(ptt("jump"), 2);
    EXPECT_FALSE(recording());
    const QString log = testing::loggedLines().join('\n');
    EXPECT_TRUE(log.contains(QStringLiteral("Control: unknown request \"ptt jump\""))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Control: refused a request longer than"))) << log.toStdString();

    // Nobody listening: the command says so and starts nothing.
    const std::filesystem::path empty = testDesktop().root() / "no-instance";
    std::filesystem::create_directories(empty);
    EXPECT_EQ(ptt("start", empty), 1);

    // The channel still works, and cancel ends a recording without pasting.
    ASSERT_EQ(ptt("start"), 0);
    ASSERT_TRUE(spinUntil([&] { return recording(); }));
    ASSERT_EQ(ptt("cancel"), 0);
    EXPECT_TRUE(spinUntil([&] { return !recording(); }));
    EXPECT_FALSE(session_.commands->isHeld());
    spinFor(500ms);
    EXPECT_FALSE(testing::loggedLines().join('\n').contains(QStringLiteral("Paste: ")));
}

}  // namespace
}  // namespace vesperly
