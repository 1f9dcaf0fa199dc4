#include "platform/LaunchAtLogin.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "FakeCollaborators.h"
#include "LogLines.h"
#include "core/AppState.h"

namespace vesperly {
namespace {

using ::testing::ElementsAre;
using testing::clearLog;
using testing::loggedLines;

/// Runs a program to its end; its exit code, -1 when it could not run.
int run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) return -1;
    if (output) *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config_.isValid());
        previousConfigHome_ = qgetenv("XDG_CONFIG_HOME");
        ::setenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit().constData(), 1);
        clearLog();
    }
    void TearDown() override { ::setenv("XDG_CONFIG_HOME", previousConfigHome_.constData(), 1); }

    QString entry() const { return config_.filePath(QStringLiteral("autostart/vesperly.desktop")); }

    QTemporaryDir config_;
    QByteArray previousConfigHome_;
};

TEST_F(LaunchAtLoginTest, EntryLivesInTheAutostartFolderOfTheConfigHome) {
    EXPECT_EQ(LaunchAtLogin::entryPath(), entry());
    // A relative value is ignored, as the base-directory rules say.
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(LaunchAtLogin::entryPath(), QDir::homePath() + QStringLiteral("/.config/autostart/vesperly.desktop"));
}

// The entry must start exactly the given program, whatever its path holds:
// spaces, quotes, $, backslash and backtick must neither split the path nor
// expand into anything.
TEST_F(LaunchAtLoginTest, EnablingWritesAValidEntryThatStartsTheProgram) {
    QTemporaryDir programs;
    const QString folder = programs.filePath(QStringLiteral("odd $HOME \"q\" `id` back\\slash"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/vesperly");
    const QString marker = programs.filePath(QStringLiteral("started"));
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s|' \"$@\" > \"$VESPERLY_TEST_MARKER\"\n");
        ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    LaunchAtLogin login(program);
    EXPECT_FALSE(login.isEnabled());
    login.setEnabled(true);
    EXPECT_TRUE(login.isEnabled());
    EXPECT_THAT(loggedLines(), ElementsAre("[INFO ] LaunchAtLogin: registered"));

    QString complaints;
    EXPECT_EQ(run(QStringLiteral("desktop-file-validate"), {entry()}, &complaints), 0) << complaints.toStdString();

    ::setenv("VESPERLY_TEST_MARKER", marker.toLocal8Bit().constData(), 1);
    QString launchOutput;
    ASSERT_EQ(run(QStringLiteral("gio"), {QStringLiteral("launch"), entry()}, &launchOutput), 0)
        << launchOutput.toStdString();
    // gio returns once the program is spawned; the script writes its marker right away.
    for (int i = 0; i < 500 && !QFileInfo::exists(marker); ++i) QThread::msleep(10);
    QFile started(marker);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly)) << "the entry did not start " << program.toStdString();
    EXPECT_EQ(started.readAll(), QByteArray("|")) << "the program got arguments it should not have";
}

// A percent sign starts a field code (%f: a file argument); a literal one is
// written doubled. (GLib's launcher does not look for such a program under its
// real name, so this case is checked on the text.)
TEST_F(LaunchAtLoginTest, PercentSignsInThePathAreNoFieldCodes) {
    EXPECT_EQ(LaunchAtLogin::execValue(QStringLiteral("/opt/100%f/vesperly")), QStringLiteral("\"/opt/100%%f/vesperly\""));
    EXPECT_EQ(LaunchAtLogin::execValue(QStringLiteral("/a\nb")), QStringLiteral("\"/a\\nb\""));
}

TEST_F(LaunchAtLoginTest, EnablingWhenEnabledWritesNothing) {
    LaunchAtLogin login(QStringLiteral("/usr/bin/vesperly"));
    login.setEnabled(true);
    clearLog();
    login.setEnabled(true);
    EXPECT_TRUE(loggedLines().isEmpty());
}

TEST_F(LaunchAtLoginTest, DisablingRemovesTheEntryAndDisablingAgainLogsTheSystemError) {
    LaunchAtLogin login(QStringLiteral("/usr/bin/vesperly"));
    login.setEnabled(true);
    login.setEnabled(false);
    EXPECT_FALSE(QFileInfo::exists(entry()));
    EXPECT_FALSE(login.isEnabled());
    login.setEnabled(false);
    EXPECT_THAT(loggedLines(), ElementsAre("[INFO ] LaunchAtLogin: registered", "[INFO ] LaunchAtLogin: unregistered",
                                           "[ERROR] LaunchAtLogin: No such file or directory"));
}

TEST_F(LaunchAtLoginTest, AHiddenEntryIsDisabledAndEnablingReplacesIt) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entry()).path()));
    QFile hidden(entry());
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.write("[Desktop Entry]\nType=Application\nName=Vesperly\nExec=/usr/bin/vesperly\nHidden=true\n");
    hidden.close();

    LaunchAtLogin login(QStringLiteral("/usr/bin/vesperly"));
    EXPECT_FALSE(login.isEnabled());
    login.setEnabled(true);
    EXPECT_TRUE(login.isEnabled());
    EXPECT_THAT(loggedLines(), ElementsAre("[INFO ] LaunchAtLogin: registered"));
}

TEST_F(LaunchAtLoginTest, AFolderThatCannotBeMadeIsLoggedWithTheSystemText) {
    // A file where the autostart folder should be.
    QFile blocker(config_.filePath(QStringLiteral("autostart")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LaunchAtLogin login(QStringLiteral("/usr/bin/vesperly"));
    login.setEnabled(true);
    EXPECT_FALSE(login.isEnabled());
    const QStringList lines = loggedLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("[ERROR] LaunchAtLogin: ")) << lines[0].toStdString();
    EXPECT_GT(lines[0].size(), QStringLiteral("[ERROR] LaunchAtLogin: ").size());
}

// The settings switch shows what the entry says after each change, also when
// the change failed.
TEST_F(LaunchAtLoginTest, TheStateReadBackDrivesTheControllersSwitch) {
    testing::Fakes fakes;
    fakes.bundle.loginItem = std::make_unique<LaunchAtLogin>(QStringLiteral("/usr/bin/vesperly"));
    AppState state(std::move(fakes.bundle));
    EXPECT_FALSE(state.launchAtLogin());

    state.applyLaunchAtLogin(true);
    EXPECT_TRUE(state.launchAtLogin());
    EXPECT_TRUE(QFileInfo::exists(entry()));
    {
        // The next start of the application reads the same state.
        testing::Fakes next;
        next.bundle.loginItem = std::make_unique<LaunchAtLogin>(QStringLiteral("/usr/bin/vesperly"));
        EXPECT_TRUE(AppState(std::move(next.bundle)).launchAtLogin());
    }

    // Someone hides the entry behind our back; switching off still ends off.
    QFile::remove(entry());
    state.applyLaunchAtLogin(false);
    EXPECT_FALSE(state.launchAtLogin());
    EXPECT_EQ(loggedLines().last(), "[ERROR] LaunchAtLogin: No such file or directory");
}

}  // namespace
}  // namespace vesperly
