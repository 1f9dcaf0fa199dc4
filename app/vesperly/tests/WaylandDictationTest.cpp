// Dictation in a Wayland session, headless: sway with its headless backend and
// software renderer, a Qt receiver window on Wayland, the microphone from a
// private audio server. The key is the control command (`vesperly --ptt`, the
// real executable) through the instance socket; the text goes through the
// compositor's data-control clipboard and virtual keyboard. Only recognition
// is replaced by a stand-in.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QLocalSocket>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "DesktopTestMain.h"
#include "FakeCollaborators.h"
#include "LogLines.h"
#include "PasteReceiver.h"
#include "SingleInstance.h"
#include "core/AppState.h"
#include "core/CommandShortcutFacility.h"
#include "platform/LinuxDevices.h"
#include "ui/RecordingPanelController.h"

namespace vesperly::testsupport {

// With X11 off and Wayland on, the first test can expect the Wayland backends from
// addLinuxDevices().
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

// This process is the running instance, while the control command and the clipboard tools are
// separate processes that need its answers. Waits therefore go through spinUntil() and spinFor()
// rather than blocking calls.
class WaylandDictationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Fakes fakes;
        // The real devices go into the fakes' bundle first, and the transcriber's behaviour is set
        // next, because the bundle is then moved into AppState and the model load starts at once.
        session_ = addLinuxDevices(fakes.bundle, QCoreApplication::applicationFilePath());
        fakes.transcriber->transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) { return kSpoken; };
        state_ = std::make_unique<AppState>(std::move(fakes.bundle));
        state_->loadModelIfNeeded();
        ASSERT_TRUE(spinUntil([&] { return state_->modelStatus().kind() == ModelStatus::Kind::ready; }));
        ASSERT_TRUE(spinUntil([&] { return state_->micGranted(); })) << "the microphone was not seen as available";

        instance_ = std::make_unique<SingleInstance>(runDirectory());
        ASSERT_TRUE(instance_->claim());
        // The empty string means the command was done; other text would be a refusal, which the
        // command prints before exiting with 1.
        instance_->setCommandHandler([this](PttCommand command) {
            session_.commands->command(command);
            return QString();
        });
        // Drops the lines logged during set-up, so the tests' log checks see only what they caused
        // themselves.
        testing::clearLog();
    }

    void TearDown() override {
        // The socket goes first, so no command can reach the session while the state behind it is
        // being destroyed.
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
        // An empty `run` keeps the desktop's own runtime directory; another folder makes the
        // command look for an instance there.
        if (!run.empty()) options.environment.push_back("XDG_RUNTIME_DIR=" + run.string());
        options.logFile = testDesktop().root() / "logs" / "ptt.log";
        ChildProcess command(options);
        // The command waits for an answer that this process must send, so a blocking wait here
        // would stall both. Once it has ended, waitForExit(0ms) only collects the status.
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
        // The answer may arrive in pieces, so they are gathered until a newline comes or the
        // server closes the connection. Trimming then leaves the bare text the tests compare.
        spinUntil([&] {
            reply += socket.readAll();
            return reply.contains('\n') || socket.state() == QLocalSocket::UnconnectedState;
        });
        return reply.trimmed();
    }

    bool recording() const { return state_->phase().kind() == TranscriptionPhase::Kind::recording; }

    /// What sway's tree says of the windows: the title of the one with the
    /// keyboard focus, and whether a window titled `title` is mapped and
    /// floating.
    struct Windows {
        QString focused;
        bool found = false;
        bool floating = false;
    };
    static Windows windows(const QString& title) {
        Windows result;
        const std::optional<QByteArray> tree =
            output({"swaymsg", "-s", testDesktop().swaySocket().string(), "-t", "get_tree", "-r"});
        if (!tree) return result;
        // Walks the tree depth first, handing the floating state down. Children in "nodes" inherit
        // it and those in "floating_nodes" set it, so a window nested two levels inside a floating
        // container still counts as floating.
        const std::function<void(const QJsonObject&, bool)> visit = [&](const QJsonObject& node, bool floating) {
            // Collected whatever `title` is, so windows({}) serves a caller that only wants to
            // know the focus.
            if (node.value(QStringLiteral("focused")).toBool())
                result.focused = node.value(QStringLiteral("name")).toString();
            if (node.value(QStringLiteral("name")).toString() == title && node.value(QStringLiteral("visible")).toBool()) {
                result.found = true;
                result.floating = floating;
            }
            for (const QJsonValue child : node.value(QStringLiteral("nodes")).toArray()) visit(child.toObject(), floating);
            for (const QJsonValue child : node.value(QStringLiteral("floating_nodes")).toArray())
                visit(child.toObject(), true);
        };
        visit(QJsonDocument::fromJson(*tree).object(), false);
        return result;
    }

    /// Holds the key (the control command) while the microphone hears speech.
    void dictate() {
        // A failed ASSERT here leaves only this helper, not the calling test. The helper returns
        // once stop is accepted, with the transcription and paste possibly still under way, so
        // callers wait for the text themselves.
        const std::filesystem::path speech = testDesktop().makeSpeech("hello world", "speech.wav");
        ASSERT_EQ(ptt("start"), 0);
        ASSERT_TRUE(spinUntil([&] { return recording(); })) << "the start command started nothing";
        // Playback starts only after the recording phase is seen, so the beginning of the speech
        // is not lost.
        ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech);
        ASSERT_TRUE(spinUntil([&] { return !player.running(); }, 30s));
        // Gives the tail of the audio time to reach the recorder before stop.
        spinFor(300ms);
        ASSERT_EQ(ptt("stop"), 0);
    }

    /// Runs a program of the desktop to its end while this process keeps
    /// serving its clipboard content; its output, or nullopt when it failed.
    static std::optional<QByteArray> output(std::vector<std::string> argv) {
        ChildProcess::Options options;
        options.argv = std::move(argv);
        options.environment = testDesktop().environment();
        options.logFile = testDesktop().root() / "logs" / "tool.out";
        // Calls share this file, so an earlier tool's output must not be taken for this one's.
        std::filesystem::remove(options.logFile);
        ChildProcess tool(options);
        spinUntil([&] { return !tool.running(); }, 20s);
        // Failure gives nullopt and not an empty array, which keeps it apart from a tool that
        // succeeded and printed nothing.
        if (tool.waitForExit(0ms) != 0) return std::nullopt;
        QFile file(QString::fromStdString(options.logFile.string()));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return file.readAll();
    }

    LinuxSession session_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<SingleInstance> instance_;
};

TEST_F(WaylandDictationTest, TheControlCommandDictatesIntoAWaylandWindow) {
    EXPECT_EQ(session_.backends, (SessionBackends{DisplaySession::wayland, QStringLiteral("control command"),
                                                  QStringLiteral("virtual keyboard"), QStringLiteral("data control")}));
    // Fatal, because the command handler dereferences this pointer for each command that dictate()
    // sends.
    ASSERT_NE(session_.commands, nullptr);
    EXPECT_TRUE(state_->accessibilityGranted());

    testsupport::PasteReceiver receiver(testDesktop());
    dictate();

    ASSERT_TRUE(spinUntil([&] { return receiver.text() == kSpoken; }, 30s))
        << "the receiver holds \"" << receiver.text().toStdString() << "\"; the log:\n"
        << testing::loggedLines().join('\n').toStdString();
    // The three lines mark the stages in between: the command arrived, pasting was permitted, and
    // the window took the text.
    EXPECT_THAT(testing::loggedLines().join('\n').toStdString(),
                ::testing::AllOf(::testing::HasSubstr("Control: ptt start"), ::testing::HasSubstr("Paste: axTrusted=true"),
                                 ::testing::HasSubstr("Paste: the window took the text")));
}

TEST_F(WaylandDictationTest, TheClipboardHoldsTheUsersContentAgainAfterThePaste) {
    // Another client owns the clipboard, with a format of its own.
    const QByteArray note = "kept \x01 safe";
    ChildProcess::Options copy;
    // In the foreground wl-copy stays alive as the clipboard's owner for as long as `owner` runs.
    // The private type and the control byte in the note mean that restoring plain text alone would
    // not pass.
    copy.argv = {"wl-copy", "--foreground", "--type", "application/x-vesperly-note", note.toStdString()};
    copy.environment = testDesktop().environment();
    copy.logFile = testDesktop().root() / "logs" / "wl-copy.log";
    ChildProcess owner(copy);
    // Starting the process does not yet mean it owns the clipboard. Dictating before its type is
    // listed could leave no note to bring back.
    ASSERT_TRUE(spinUntil([] {
        const std::optional<QByteArray> types = output({"wl-paste", "--list-types"});
        return types && types->contains("application/x-vesperly-note");
    })) << "wl-copy did not take the clipboard";

    testsupport::PasteReceiver receiver(testDesktop());
    dictate();
    ASSERT_TRUE(spinUntil([&] { return receiver.text() == kSpoken; }, 30s))
        << "the receiver holds \"" << receiver.text().toStdString() << "\"";
    // The note comes back once the receiver has read the text.
    EXPECT_TRUE(spinUntil([&] {
        // A failed wl-paste yields nullopt, which never equals the note, so the wait simply tries
        // again. Without --no-newline the tool could add a byte and break the exact comparison.
        return output({"wl-paste", "--no-newline", "--type", "application/x-vesperly-note"}) == note;
    })) << "the clipboard holds \"" << output({"wl-paste", "--no-newline"}).value_or("(nothing)").toStdString()
        << "\"; the log:\n"
        << testing::loggedLines().join('\n').toStdString();
    // The dictated text must no longer be offered beside the restored note.
    EXPECT_FALSE(output({"wl-paste", "--list-types"}).value_or("").contains("text/plain"));
    EXPECT_TRUE(testing::loggedLines().join('\n').contains(QStringLiteral("Paste: the clipboard's previous content is back")));
}

TEST_F(WaylandDictationTest, TheRecordingPanelLeavesTheKeyboardWithTheReceiver) {
    QQmlEngine engine;
    // The panel refers to *state_; as a local it is destroyed when the test body ends, before
    // TearDown() resets the state.
    RecordingPanelController panel(*state_, engine);
    testsupport::PasteReceiver receiver(testDesktop());
    const QString panelTitle = panel.window().title();
    // Establishes the focus before the panel appears, so a later change can be put down to the
    // panel.
    ASSERT_TRUE(spinUntil([] { return windows({}).focused == QStringLiteral("receiver"); }))
        << "the receiver never had the focus; sway says \"" << windows({}).focused.toStdString() << "\"";

    const std::filesystem::path speech = testDesktop().makeSpeech("hello world", "speech.wav");
    ASSERT_EQ(ptt("start"), 0);
    ASSERT_TRUE(spinUntil([&] { return recording(); }));
    // The panel is on screen, beside the receiver rather than in its tile.
    ASSERT_TRUE(spinUntil([&] { return windows(panelTitle).found; }, 30s)) << "the panel never appeared";
    // Focus could move shortly after the window is mapped, so the snapshot is taken half a second
    // later.
    spinFor(500ms);
    const Windows whileRecording = windows(panelTitle);
    EXPECT_TRUE(whileRecording.floating);
    EXPECT_EQ(whileRecording.focused.toStdString(), "receiver");

    ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech);
    ASSERT_TRUE(spinUntil([&] { return !player.running(); }, 30s));
    ASSERT_EQ(ptt("stop"), 0);
    EXPECT_TRUE(spinUntil([&] { return receiver.text() == kSpoken; }, 30s))
        << "the receiver holds \"" << receiver.text().toStdString() << "\"";
    EXPECT_TRUE(spinUntil([&] { return !windows(panelTitle).found; })) << "the panel stayed on screen";
    // Hiding the panel must not move the focus either.
    EXPECT_EQ(windows(panelTitle).focused.toStdString(), "receiver");
}

TEST_F(WaylandDictationTest, BadRequestsAreRefusedAndNeverLeaveARecording) {
    // rawRequest() bypasses the command's own parsing, so these lines test the server's answers. A
    // valid command followed by an extra word is refused as a whole, not shortened to "ptt start".
    EXPECT_EQ(rawRequest("ptt jump\n"), "error unknown request");
    EXPECT_EQ(rawRequest("ptt start now\n"), "error unknown request");
    // The 200 bytes hold no newline, so the refusal has to come from the length alone, without
    // waiting for a line to end.
    EXPECT_EQ(rawRequest(QByteArray(200, 'x')), "error request too long");
    // The explicit length matters: the second byte is zero, and without it QByteArray would stop
    // there and send one byte, with no line end.
    EXPECT_EQ(rawRequest(QByteArray("\xff\x00\x01\n", 4)), "error unknown request");
    // The command rejects the word while parsing its arguments and exits with 2 before it contacts
    // the socket.
    EXPECT_EQ(ptt("jump"), 2);
    EXPECT_FALSE(recording());
    const QString log = testing::loggedLines().join('\n');
    EXPECT_TRUE(log.contains(QStringLiteral("Control: unknown request \"ptt jump\""))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Control: refused a request longer than"))) << log.toStdString();

    // Nobody listening: the command says so and starts nothing.
    const std::filesystem::path empty = testDesktop().root() / "no-instance";
    std::filesystem::create_directories(empty);
    // Here the word is valid but the folder has no socket, so the exit status is 1 for a refusal,
    // not 2 for wrong usage.
    EXPECT_EQ(ptt("start", empty), 1);

    // The channel still works, and cancel ends a recording without pasting.
    ASSERT_EQ(ptt("start"), 0);
    ASSERT_TRUE(spinUntil([&] { return recording(); }));
    ASSERT_EQ(ptt("cancel"), 0);
    EXPECT_TRUE(spinUntil([&] { return !recording(); }));
    EXPECT_FALSE(session_.commands->isHeld());
    // Absence can only be checked after a delay: a late paste gets half a second to show up in the
    // log, which has been collecting since set-up.
    spinFor(500ms);
    EXPECT_FALSE(testing::loggedLines().join('\n').contains(QStringLiteral("Paste: ")));
}

}  // namespace
}  // namespace vesperly
