// The vesperly executable on a private X server and session bus: its tray item
// registers with a status-notifier watcher and exports the menu, start-up opens
// the onboarding window when something is missing, a second launch stands down,
// and without any tray the application keeps running.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QTest>
#include <memory>

#include "DesktopSession.h"
#include "DesktopTestMain.h"
#include "StatusNotifierWatcher.h"

namespace vesperly::testing {
namespace {

constexpr int kWaitMs = 30000;

DesktopSession* session = nullptr;

template <typename Predicate>
bool eventually(Predicate predicate) {
    return QTest::qWaitFor(predicate, kWaitMs);
}

/// One run of the vesperly executable in the session, with its own runtime
/// folder (and so its own instance lock) per test.
class Vesperly {
public:
    explicit Vesperly(const QString& runtimeFolder) {
        QProcessEnvironment environment = session->environment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
        // No model is installed and the model hub is a closed loopback port, so
        // the first load fails at once and never reaches the network.
        environment.insert(QStringLiteral("REGISTRY_URL"), QStringLiteral("http://127.0.0.1:9"));
        process_.setProcessEnvironment(environment);
        process_.setProgram(QStringLiteral(VESPERLY_PATH));
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { log_ += QString::fromUtf8(process_.readAllStandardError()); });
    }
    ~Vesperly() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    void start() { process_.start(); }
    /// Runs to the end; true when it exited normally with status 0.
    bool runToSuccess() {
        process_.start();
        return process_.waitForFinished(kWaitMs) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    bool running() const { return process_.state() == QProcess::Running; }
    QProcess& process() { return process_; }
    const QString& log() const noexcept { return log_; }

private:
    QProcess process_;
    QString log_;
};

/// How many mapped windows have exactly this title.
int windowsTitled(const QString& title) {
    const QString ids = runTool(QStringLiteral("xdotool"),
                                {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                 u'^' + title + u'$'},
                                session->environment());
    return static_cast<int>(ids.split(u'\n', Qt::SkipEmptyParts).size());
}

struct MenuItem {
    int id = 0;
    QVariantMap properties;
    QList<MenuItem> children;
};

MenuItem readMenuItem(const QDBusArgument& argument) {
    MenuItem item;
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children << readMenuItem(child.variant().value<QDBusArgument>());
    }
    argument.endArray();
    argument.endStructure();
    return item;
}

/// The tray item's exported menu, read over the bus.
class ExportedMenu {
public:
    ExportedMenu(QDBusConnection bus, const QString& item) : bus_(std::move(bus)) {
        const qsizetype slash = item.indexOf(u'/');
        service_ = item.left(slash);
        QDBusInterface properties(service_, item.mid(slash), QStringLiteral("org.freedesktop.DBus.Properties"), bus_);
        const QDBusMessage reply = properties.call(QStringLiteral("Get"), QStringLiteral("org.kde.StatusNotifierItem"),
                                                   QStringLiteral("Menu"));
        if (reply.type() == QDBusMessage::ReplyMessage) {
            path_ = reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        }
    }

    bool ok() const { return !path_.isEmpty(); }

    QList<MenuItem> items() const {
        QDBusInterface menu(service_, path_, QStringLiteral("com.canonical.dbusmenu"), bus_);
        const QDBusMessage reply = menu.call(QStringLiteral("GetLayout"), 0, -1, QStringList());
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
        return readMenuItem(reply.arguments().at(1).value<QDBusArgument>()).children;
    }

    void click(int id) const {
        QDBusInterface menu(service_, path_, QStringLiteral("com.canonical.dbusmenu"), bus_);
        menu.call(QStringLiteral("Event"), id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u);
    }

private:
    QDBusConnection bus_;
    QString service_;
    QString path_;
};

QString label(const MenuItem& item) { return item.properties.value(QStringLiteral("label")).toString(); }
bool isSeparator(const MenuItem& item) {
    return item.properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
}
/// Items are enabled unless they say otherwise.
bool isEnabled(const MenuItem& item) { return item.properties.value(QStringLiteral("enabled"), true).toBool(); }
bool hasShortcut(const MenuItem& item) { return item.properties.contains(QStringLiteral("shortcut")); }

class VesperlyDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(session, nullptr);
        const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        runtime = session->makeFolder(QStringLiteral("run-") + name);
    }

    QDBusConnection bus() const {
        return QDBusConnection::connectToBus(session->busAddress(), QStringLiteral("vesperly-test"));
    }

    QString runtime;
};

TEST_F(VesperlyDesktopTest, TrayItemRegistersAndItsMenuShowsTheStatusLiveAndOpensSettings) {
    StatusNotifierWatcher watcher(bus());
    ASSERT_TRUE(watcher.ok());
    Vesperly app(runtime);
    app.start();
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 1; })) << app.log().toStdString();

    const ExportedMenu menu(bus(), watcher.items().first());
    ASSERT_TRUE(menu.ok());
    // The status line follows the controller: the model download fails (the hub
    // is unreachable), and the menu says so.
    QList<MenuItem> items;
    ASSERT_TRUE(eventually([&] {
        items = menu.items();
        return !items.isEmpty() && label(items.first()).startsWith(QStringLiteral("Model error: "));
    })) << (items.isEmpty() ? std::string("no menu") : label(items.first()).toStdString());

    ASSERT_EQ(items.size(), 5);
    EXPECT_FALSE(isEnabled(items[0])) << "the status line is not a command";
    EXPECT_TRUE(isSeparator(items[1]));
    EXPECT_EQ(label(items[2]), QStringLiteral("Settings..."));
    EXPECT_TRUE(isEnabled(items[2]));
    EXPECT_TRUE(hasShortcut(items[2]));
    EXPECT_TRUE(isSeparator(items[3]));
    EXPECT_EQ(label(items[4]), QStringLiteral("Quit Vesperly"));
    EXPECT_TRUE(hasShortcut(items[4]));

    menu.click(items[2].id);
    ASSERT_TRUE(eventually([&] { return windowsTitled(QStringLiteral("Settings")) == 1; }));
    menu.click(items[2].id);  // already open: brought up, not duplicated
    QTest::qWait(500);
    EXPECT_EQ(windowsTitled(QStringLiteral("Settings")), 1);

    menu.click(items[4].id);
    ASSERT_TRUE(app.process().waitForFinished(kWaitMs));
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
}

TEST_F(VesperlyDesktopTest, OpensOnboardingAtStartAndASecondLaunchStandsDown) {
    StatusNotifierWatcher watcher(bus());
    ASSERT_TRUE(watcher.ok());
    Vesperly first(runtime);
    first.start();
    // The model files are missing, so start-up opens the onboarding window.
    ASSERT_TRUE(eventually([&] { return windowsTitled(QStringLiteral("Welcome to Vesperly")) == 1; }))
        << first.log().toStdString();
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 1; }));

    Vesperly second(runtime);
    EXPECT_TRUE(second.runToSuccess()) << second.log().toStdString();
    QTest::qWait(500);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(watcher.items().size(), 1) << "one tray icon";
    EXPECT_EQ(windowsTitled(QStringLiteral("Welcome to Vesperly")), 1) << "raised, not opened twice";
}

TEST_F(VesperlyDesktopTest, KeepsRunningWithoutATrayAndSaysSo) {
    Vesperly app(runtime);  // no watcher on the bus and no X tray
    app.start();
    ASSERT_TRUE(eventually([&] { return app.log().contains(QStringLiteral("[INFO ] No system tray found")); }))
        << app.log().toStdString();
    ASSERT_TRUE(eventually([&] { return windowsTitled(QStringLiteral("Welcome to Vesperly")) == 1; }));

    // Still there, and still answering later launches.
    Vesperly second(runtime);
    EXPECT_TRUE(second.runToSuccess()) << second.log().toStdString();
    EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace vesperly::testing

int main(int argc, char** argv) {
    return vesperly::testing::runTestsOnDesktop<QCoreApplication>(argc, argv, {.windowManager = false, .sessionBus = true},
                                                            vesperly::testing::session, false);
}
