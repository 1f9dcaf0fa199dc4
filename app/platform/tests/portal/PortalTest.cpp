// The desktop-portal paths of a Wayland session against a stand-in portal
// (vesperly_stand_in_portal) on a private session bus: the global shortcut as
// the push-to-talk key, the remote-desktop keyboard for the paste chord, and
// the fallbacks when the portal is absent, refuses or goes away. The client
// code is the application's own; the stand-in plays the desktop and the user.
#include <gmock/gmock.h>
#include <linux/input-event-codes.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <string>

#include "LogLines.h"
#include "core/AppState.h"
#include "core/CommandShortcutFacility.h"
#include "core/HotkeyController.h"
#include "platform/DesktopPortal.h"
#include "platform/PortalKeyboard.h"
#include "platform/PortalShortcutFacility.h"
#include "platform/PortalShortcuts.h"
#include "platform/WaylandInputChoice.h"

namespace vesperly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// Runs the event loop until `condition` holds; false when it never did within
/// the (generous) bound, which only ends a failing test.
bool spinUntil(const std::function<bool()>& condition) {
    // The condition is tested before the loop first runs, so one that already holds returns at
    // once without any event being handled.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 10000) return false;
        // processEvents returns as soon as nothing is pending, so the short sleep below keeps the
        // wait from turning into a busy loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

/// Lets whatever is under way on the bus arrive (for checks that nothing happened).
void settle() {
    // An absence has no condition to wait for, so this takes the full 300 ms each time; where an
    // event is expected, spinUntil is the quicker choice.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

/// A session bus of the test's own (no service activation, so no real portal
/// can start on it) and, when asked, the stand-in portal on it. Only the
/// processes started here are ever ended.
class PrivateBus {
public:
    // Writes the configuration, starts the daemon on it and reads back the address that every
    // later connection uses. A constructor cannot return a failure, so a daemon that did not come
    // up leaves address_ empty, and ok() reports that.
    PrivateBus() {
        QFile config(dir_.filePath(QStringLiteral("bus.conf")));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                         .arg(dir_.filePath(QStringLiteral("bus")))
                         .toUtf8());
        // Closing flushes the file, which the daemon reads as soon as it starts.
        config.close();
        // With --nofork the daemon stays the direct child of daemon_, so terminate() in the
        // destructor reaches it; --print-address=1 puts the address on the standard output read
        // below.
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                      QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                                      QStringLiteral("--print-address=1")});
        // Also ends when the process is not running, so a missing or failing dbus-daemon is
        // noticed at once and not after the 10 s bound.
        spinUntil([&] { return daemon_.canReadLine() || daemon_.state() == QProcess::NotRunning; });
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }

    // The daemon goes last, after its clients. Connection names are global to the process in Qt
    // and each PrivateBus counts from client0 again: a name left registered would hand the next
    // test a connection to this dead bus.
    ~PrivateBus() {
        stopPortal();
        for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }

    bool ok() const { return !address_.isEmpty(); }

    /// Starts the stand-in portal; true once it holds the portal's name.
    bool startPortal() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        portal_.setProcessEnvironment(environment);
        portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal_.start(QStringLiteral(STAND_IN_PORTAL_PATH), {});
        // If the process ends before it prints anything, the wait stops early and the comparison
        // with "ready" fails, so the result is false.
        return spinUntil([&] { return portal_.canReadLine() || portal_.state() == QProcess::NotRunning; }) &&
               portal_.readLine().trimmed() == "ready";
    }

    void stopPortal() {
        // Makes a second call harmless: a test may stop the portal itself, and the destructor
        // calls this again.
        if (portal_.state() == QProcess::NotRunning) return;
        portal_.terminate();
        portal_.waitForFinished(5000);
    }

    /// A new client connection, as a new start of the application makes.
    QDBusConnection connect() {
        // The list only grows, so the names are client0, client1 and so on without repeats. Qt
        // returns the existing connection for a name it already knows, and a repeated name would
        // therefore not be a new client.
        const QString name = QStringLiteral("client%1").arg(connections_.size());
        connections_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

    /// Calls the stand-in's control interface.
    QVariantList control(const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(DesktopPortal::kService, DesktopPortal::kPath,
                                                           QStringLiteral("org.vesperly.StandInPortal"), method);
        call.setArguments(arguments);
        return controlBus().call(call).arguments();
    }
    QStringList calls() { return control(QStringLiteral("Calls")).value(0).toStringList(); }
    void setResponse(const QString& method, uint code) { control(QStringLiteral("SetResponse"), {method, code}); }

    /// The test's own connection: another client of the bus.
    QDBusConnection controlBus() {
        // Made on first use and then kept, so all control calls travel over one connection and
        // reach the bus in the order they were made.
        if (!control_) control_ = std::make_unique<QDBusConnection>(connect());
        return *control_;
    }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QProcess portal_;
    QString address_;
    // Serves both to number the next connection and to close them all in the destructor.
    QStringList connections_;
    // Null until controlBus() is first called; QDBusConnection has no default constructor, hence
    // the pointer.
    std::unique_ptr<QDBusConnection> control_;
};

/// The push-to-talk logic of the application over a facility, recording what
/// it would do to the recording.
struct KeyEvents {
    // The callbacks are given by position, so this list has to follow the member order of
    // HotkeyController::Callbacks. They capture this, so a KeyEvents must stay where it was built,
    // and the facility, held by reference, has to outlive it.
    explicit KeyEvents(ShortcutFacility& facility)
        : controller(facility, HotkeyController::Callbacks{
                                   [this] { events << QStringLiteral("start"); },
                                   [this] { events << QStringLiteral("stop"); },
                                   [] { return false; },
                                   {},
                                   {},
                                   {},
                               }) {}
    // Declared before the controller so that it exists before, and is destroyed after, the object
    // whose callbacks write to it.
    QStringList events;
    HotkeyController controller;
};

// GoogleTest builds a new fixture for each test, so every test has its own bus, with no portal on
// it until startPortal() is called.
class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
        // A stored restore token would carry over from an earlier test and change which requests
        // the portal gets.
        QSettings(AppState::kSettingsName, AppState::kSettingsName).clear();
        // The tests wait for log lines, and a leftover one would satisfy such a wait before
        // anything had happened.
        testing::clearLog();
    }

    static QString log() { return testing::loggedLines().join(u'\n'); }

    PrivateBus bus_;
};

TEST_F(PortalTest, TheDesktopsShortcutStartsAndStopsTheRecordingAndTheCommandStillWorks) {
    ASSERT_TRUE(bus_.startPortal());
    WaylandShortcutChoice choice = chooseWaylandShortcuts(DesktopPortal::on(bus_.connect()));
    ASSERT_NE(choice.commands, nullptr);
    EXPECT_EQ(choice.backend(), QStringLiteral("desktop portal"));
    KeyEvents keys(*choice.facility);
    // Binding goes on after chooseWaylandShortcuts has returned; this log line is the sign that it
    // is complete and key presses will count.
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("bound the push-to-talk shortcut")); })) << log().toStdString();
    // The app's key below Esc is what the desktop's dialog suggests.
    EXPECT_THAT(bus_.calls(), ::testing::Contains(QStringLiteral("GlobalShortcuts.BindShortcuts push-to-talk=grave")));
    // The name is the desktop's trigger, not the "`" that X11ShortcutFacility gives for the same
    // key.
    EXPECT_EQ(choice.facility->displayName(HotkeyController::defaultKey()), QStringLiteral("grave"));

    bus_.control(QStringLiteral("Press"), {PortalShortcutFacility::kShortcutId});
    ASSERT_TRUE(spinUntil([&] { return keys.events.size() == 1; }));
    bus_.control(QStringLiteral("Press"), {PortalShortcutFacility::kShortcutId});  // a repeat while held
    bus_.control(QStringLiteral("Release"), {PortalShortcutFacility::kShortcutId});
    // Waits for at least two events and compares exactly after settle(), so an extra start caused
    // by the repeat shows up in the list.
    ASSERT_TRUE(spinUntil([&] { return keys.events.size() >= 2; }));
    settle();
    EXPECT_EQ(keys.events, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));

    // Key events from the portal's name only, for our session and shortcut only.
    const QString session = bus_.control(QStringLiteral("ShortcutSessions")).value(0).toStringList().value(0);
    ASSERT_FALSE(session.isEmpty());
    // Path, interface, signal name, session and shortcut are all the real ones; only the sender
    // differs, as the control connection does not own the portal's name. An ignored signal thus
    // proves the check of the sender.
    QDBusMessage forged = QDBusMessage::createSignal(DesktopPortal::kPath, PortalShortcutFacility::kInterface,
                                                     QStringLiteral("Activated"));
    forged << QVariant::fromValue(QDBusObjectPath(session)) << PortalShortcutFacility::kShortcutId << qulonglong(5)
           << QVariantMap();
    ASSERT_TRUE(bus_.controlBus().send(forged));
    bus_.control(QStringLiteral("Press"), {QStringLiteral("someone-elses-shortcut")});
    // Sent last on purpose: once its log line appears, the two signals before it have had their
    // turn as well.
    bus_.control(QStringLiteral("PressMalformed"));
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("ignored a malformed Activated signal")); }));
    settle();
    EXPECT_EQ(keys.events.size(), 2) << keys.events.join(u' ').toStdString();

    // The control command goes on working beside the portal.
    choice.commands->command(PttCommand::start);
    choice.commands->command(PttCommand::stop);
    // Two events from the key and two from the commands make four. No wait is needed, because
    // command() reaches the callbacks before it returns.
    EXPECT_EQ(keys.events.size(), 4);
}

TEST_F(PortalTest, TheBindingSurvivesARestartWithoutAskingAgain) {
    ASSERT_TRUE(bus_.startPortal());
    {
        // The inner scope plays the first run of the application: its end destroys the controller
        // and then the facility, while bus and portal live on.
        WaylandShortcutChoice first = chooseWaylandShortcuts(DesktopPortal::on(bus_.connect()));
        KeyEvents keys(*first.facility);
        ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("bound the push-to-talk shortcut")); }));
    }
    WaylandShortcutChoice second = chooseWaylandShortcuts(DesktopPortal::on(bus_.connect()));
    KeyEvents keys(*second.facility);
    // The wording differs from the "bound" line of the first run, which is still in the log and
    // would match at once.
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("portal holds the push-to-talk shortcut")); }))
        << log().toStdString();
    // A single BindShortcuts call over both runs shows that the second one did not request the
    // binding again.
    EXPECT_EQ(bus_.calls().filter(QStringLiteral("BindShortcuts")).size(), 1) << bus_.calls().join(u'\n').toStdString();
    bus_.control(QStringLiteral("Press"), {PortalShortcutFacility::kShortcutId});
    ASSERT_TRUE(spinUntil([&] { return keys.events == QStringList{QStringLiteral("start")}; }));
}

struct Refusal {
    const char* method;
    uint code;
    const char* logged;
};

class PortalRefusalTest : public PortalTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PortalRefusalTest, FallsBackToTheControlCommandWithALogLine) {
    ASSERT_TRUE(bus_.startPortal());
    // Set before the choice is made, because choosing is what sends the requests.
    bus_.setResponse(QString::fromUtf8(GetParam().method), GetParam().code);
    WaylandShortcutChoice choice = chooseWaylandShortcuts(DesktopPortal::on(bus_.connect()));
    KeyEvents keys(*choice.facility);
    bool told = false;
    // Installed before the event loop runs again, so the switch to the control command awaited
    // below cannot pass unnoticed.
    choice.facility->setStateHandler([&] { told = true; });
    // backend() is asked anew in each round, since its answer changes while the choice object
    // stays the same.
    ASSERT_TRUE(spinUntil([&] { return choice.backend() == QStringLiteral("control command"); })) << log().toStdString();
    EXPECT_TRUE(told);
    EXPECT_THAT(log().toStdString(), HasSubstr("the key is the control command \"vesperly --ptt\""));
    EXPECT_THAT(log().toStdString(), HasSubstr(GetParam().logged));

    choice.commands->command(PttCommand::start);
    // Pressed between the two commands: if the portal's key still counted, an additional event
    // could appear between start and stop.
    bus_.control(QStringLiteral("Press"), {PortalShortcutFacility::kShortcutId});
    choice.commands->command(PttCommand::stop);
    settle();
    EXPECT_EQ(keys.events, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PortalRefusalTest,
    ::testing::Values(Refusal{"CreateSession", 2, "CreateSession: refused by the desktop"},
                      Refusal{"BindShortcuts", 1, "BindShortcuts: cancelled in the desktop's dialog"},
                      Refusal{"BindShortcuts", 2, "BindShortcuts: refused by the desktop"},
                      Refusal{"BindShortcuts", 99, "BindShortcuts: failed: malformed answer"}),
    [](const ::testing::TestParamInfo<Refusal>& answer) {
        // GoogleTest needs unique names of letters, digits and underscores. BindShortcuts occurs
        // three times, so the code is part of the name, as in BindShortcutsAnswers99.
        return std::string(answer.param.method) + "Answers" + std::to_string(answer.param.code);
    });

TEST_F(PortalTest, WithoutThePortalsInterfacesTheControlCommandAndNoKeyboardAreChosen) {
    // No portal on the bus, then a portal offering neither interface.
    for (const bool portalRuns : {false, true}) {
        SCOPED_TRACE(portalRuns ? "portal without the interfaces" : "no portal");
        if (portalRuns) {
            ASSERT_TRUE(bus_.startPortal());
            // Both interfaces are hidden before the client connects, so it meets a running portal
            // that lacks them from the start.
            bus_.control(QStringLiteral("Hide"), {PortalShortcutFacility::kInterface});
            bus_.control(QStringLiteral("Hide"), {PortalKeyboard::kInterface});
        }
        const std::shared_ptr<DesktopPortal> portal = DesktopPortal::on(bus_.connect());
        WaylandShortcutChoice shortcuts = chooseWaylandShortcuts(portal);
        EXPECT_EQ(shortcuts.backend(), QStringLiteral("control command"));
        ASSERT_NE(shortcuts.commands, nullptr);
        // Here the command facility is the chosen facility itself, whereas with a working portal
        // it exists beside the portal's.
        EXPECT_EQ(shortcuts.commands, dynamic_cast<CommandShortcutFacility*>(shortcuts.facility.get()));
        WaylandKeyboardChoice keyboard = chooseWaylandKeyboard(portal, nullptr);
        EXPECT_TRUE(keyboard.keyboard->empty());
        EXPECT_EQ(keyboard.keyboard->currentName(), QStringLiteral("none"));
        // An empty function tells the caller that there is nobody to ask for a keyboard.
        EXPECT_FALSE(keyboard.ask);
    }
    EXPECT_THAT(log().toStdString(), HasSubstr("the desktop portal offers no global shortcuts"));
    // A null portal is valid input and leads to the same fallback.
    EXPECT_EQ(chooseWaylandShortcuts(nullptr).backend(), QStringLiteral("control command"));
}

TEST_F(PortalTest, ThePortalLeavingWhileTheKeyIsDownEndsTheRecording) {
    ASSERT_TRUE(bus_.startPortal());
    WaylandShortcutChoice choice = chooseWaylandShortcuts(DesktopPortal::on(bus_.connect()));
    KeyEvents keys(*choice.facility);
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("bound the push-to-talk shortcut")); }));
    bus_.control(QStringLiteral("Press"), {PortalShortcutFacility::kShortcutId});
    ASSERT_TRUE(spinUntil([&] { return keys.events.size() == 1; }));
    // No Release was sent, so the stop awaited next can only come from the client noticing that
    // the portal's name has left the bus.
    bus_.stopPortal();
    ASSERT_TRUE(spinUntil([&] { return keys.events.size() == 2; })) << log().toStdString();
    EXPECT_EQ(keys.events.last(), QStringLiteral("stop"));
    EXPECT_EQ(choice.backend(), QStringLiteral("control command"));
    EXPECT_THAT(log().toStdString(), HasSubstr("the desktop portal left the bus"));
}

TEST_F(PortalTest, TheKeyboardIsAskedForOnceAndRestoredWithItsTokenAfterARestart) {
    ASSERT_TRUE(bus_.startPortal());
    QStringList tokens;
    // Each round is one run of the application with a new connection; the choice is destroyed at
    // its end, and only the settings and the portal carry over.
    for (int start = 0; start < 2; ++start) {
        WaylandKeyboardChoice choice = chooseWaylandKeyboard(DesktopPortal::on(bus_.connect()), nullptr);
        ASSERT_TRUE(spinUntil([&] { return choice.keyboard->works(); })) << log().toStdString();
        EXPECT_EQ(choice.keyboard->currentName(), QStringLiteral("remote desktop portal"));
        EXPECT_TRUE(choice.keyboard->send(PasteChord::ctrlV));
        ASSERT_TRUE(spinUntil([&] {
            return bus_.control(QStringLiteral("Keycodes")).value(0).toStringList().size() == 4 * (start + 1);
        }));
        tokens << QSettings(AppState::kSettingsName, AppState::kSettingsName)
                      .value(PortalKeyboard::kRestoreTokenKey)
                      .toString();
    }
    EXPECT_THAT(bus_.calls().filter(QStringLiteral("RemoteDesktop.")),
                ::testing::ElementsAre(QStringLiteral("RemoteDesktop.CreateSession"),
                                       QStringLiteral("RemoteDesktop.SelectDevices types=1 persist=2 restore=none"),
                                       QStringLiteral("RemoteDesktop.Start dialog"),
                                       QStringLiteral("RemoteDesktop.CreateSession"),
                                       QStringLiteral("RemoteDesktop.SelectDevices types=1 persist=2 restore=valid"),
                                       QStringLiteral("RemoteDesktop.Start restored")));
    // Each entry is a key code and 1 for down or 0 for up. The codes are the plain ones from
    // input-event-codes.h, without the 8 that the X11 tests add. Ctrl has to go down first and
    // come up last for the V to count as Ctrl+V.
    const QString press = QStringLiteral("%1 1"), release = QStringLiteral("%1 0");
    EXPECT_EQ(bus_.control(QStringLiteral("Keycodes")).value(0).toStringList().mid(0, 4),
              (QStringList{press.arg(KEY_LEFTCTRL), press.arg(KEY_V), release.arg(KEY_V), release.arg(KEY_LEFTCTRL)}));
    // Each start's token replaces the spent one; none is ever logged.
    ASSERT_EQ(tokens.size(), 2);
    EXPECT_FALSE(tokens[0].isEmpty());
    EXPECT_NE(tokens[0], tokens[1]);
    for (const QString& token : tokens) EXPECT_THAT(log().toStdString(), Not(HasSubstr(token.toStdString())));
}

TEST_F(PortalTest, ARefusedKeyboardLeavesNoWayToPressKeysUntilAskedAgain) {
    ASSERT_TRUE(bus_.startPortal());
    bus_.setResponse(QStringLiteral("Start"), 1);
    WaylandKeyboardChoice choice = chooseWaylandKeyboard(DesktopPortal::on(bus_.connect()), nullptr);
    // works() is false from the beginning, so it cannot show that the refusal has arrived; the log
    // line can.
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("keyboard is not available")); }));
    EXPECT_THAT(log().toStdString(), HasSubstr("Start: cancelled in the desktop's dialog"));
    EXPECT_FALSE(choice.keyboard->works());
    EXPECT_EQ(choice.keyboard->currentName(), QStringLiteral("none"));
    // The chord is turned down with false, so the caller learns that nothing was pressed.
    EXPECT_FALSE(choice.keyboard->send(PasteChord::ctrlV));

    // The user asks again (onboarding) and allows it this time.
    bus_.setResponse(QStringLiteral("Start"), 0);
    // Checked first because calling an empty std::function throws.
    ASSERT_TRUE(choice.ask);
    choice.ask();
    ASSERT_TRUE(spinUntil([&] { return choice.keyboard->works(); })) << log().toStdString();
    // One Start for the refused request and one for the repeated request.
    EXPECT_EQ(bus_.calls().filter(QStringLiteral("RemoteDesktop.Start")).size(), 2);

    // The desktop ending the session takes the keyboard away.
    bus_.control(QStringLiteral("CloseSessions"));
    ASSERT_TRUE(spinUntil([&] { return !choice.keyboard->works(); }));
    EXPECT_THAT(log().toStdString(), HasSubstr("the desktop ended the session"));
}

struct TriggerCase {
    KeyShortcut key;
    const char* trigger;
};

// Needs neither bus nor fixture, as preferredTrigger only turns a key into text.
TEST(PortalTriggerTest, KeysAreSuggestedInTheShortcutsFormat) {
    // Modifiers come in capitals before the key, and letters are small: Ctrl and Alt with D give
    // "CTRL+ALT+d", not the "Ctrl+D" style of displayName. The flags are combined bits without an
    // order of their own, so Meta | Shift still gives "SHIFT+LOGO+space".
    for (const TriggerCase& c : {TriggerCase{{KEY_GRAVE, Qt::NoModifier}, "grave"},
                                 TriggerCase{{KEY_F8, Qt::NoModifier}, "F8"},
                                 TriggerCase{{KEY_D, Qt::ControlModifier | Qt::AltModifier}, "CTRL+ALT+d"},
                                 TriggerCase{{KEY_SPACE, Qt::MetaModifier | Qt::ShiftModifier}, "SHIFT+LOGO+space"}})
        EXPECT_EQ(preferredTrigger(c.key), QString::fromUtf8(c.trigger));
}

}  // namespace
}  // namespace vesperly
