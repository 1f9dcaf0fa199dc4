/*
 * Drives a real tray icon through fake collaborators and compares its text and pixels with what
 * each state should show. Key presses on the fake shortcut facility move the controller through
 * its phases, the menu model follows, and the tray is read back. The theme test calls the icon
 * lookup directly and changes Qt's global theme settings for a moment. A custom main prepares the
 * environment, which has to happen before the application object exists.
 */
#include "ui/TrayIcon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include "FakeCollaborators.h"
#include "PrivateHome.h"
#include "core/AppState.h"
#include "core/RecorderError.h"
#include "ui/TrayIconArt.h"
#include "ui/TrayMenuModel.h"

namespace vesperly {
namespace {

/// A controller on the fakes with the model ready, and the tray over it.
struct Tray {
    // The members below are already built when this body runs. A constructor cannot use ASSERT, so
    // the outcome is kept in ready for each test to check.
    Tray() {
        state.loadModelIfNeeded();
        ready = QTest::qWaitFor([&] { return state.modelStatus() == ModelStatus::ready(); }, 5000);
    }
    testing::Fakes fakes;
    // Bound before the bundle is moved into the controller, so tests can go on steering the fakes
    // afterwards. Declaration order matters: the tray is destroyed before the model it shows, and
    // the model before the controller.
    testing::FakeRecorder& recorder = *fakes.recorder;
    testing::FakeShortcutFacility& keys = *fakes.shortcuts;
    AppState state{std::move(fakes.bundle)};
    TrayMenuModel model{state};
    TrayIcon tray{model};
    bool ready = false;
};

// A status line is shown as it is: an "&" (in a URL's query, say) is neither
// swallowed nor taken for a keyboard mnemonic.
TEST(TrayIconTest, AnAmpersandInTheStatusLineIsShownLiterally) {
    Tray t;
    ASSERT_TRUE(t.ready);
    const QString reason = QStringLiteral("the audio server reported \u201Chttp://h/?a=1&b=2 & more\u201D");
    // The recorder fake is given this exception for its next start, so the key press below ends in
    // the error phase.
    t.recorder.startFailure = std::make_exception_ptr(RecorderError::engineStart("Protocol error", reason.toStdString()));
    t.keys.press();
    const QString line = QStringLiteral("Error: Recording failed: ") + reason;
    ASSERT_EQ(t.model.statusLine(), line);

    const QAction& status = t.tray.statusAction();
    // Qt reads a single & in an action's text as a mnemonic marker and && as a literal one, so
    // each is doubled.
    EXPECT_EQ(status.text(), QStringLiteral("Error: Recording failed: the audio server reported "
                                            "\u201Chttp://h/?a=1&&b=2 && more\u201D"));
    EXPECT_EQ(status.iconText(), line) << "what the menu draws, mnemonics resolved";
    EXPECT_TRUE(QKeySequence::mnemonic(status.text()).isEmpty());
    // Tooltips have no mnemonics, so the text goes there undoubled.
    EXPECT_EQ(t.tray.icon().toolTip(), QStringLiteral("Vesperly: ") + line);
    EXPECT_EQ(TrayIcon::menuLabel(QStringLiteral("&&&")), QStringLiteral("&&&&&&"));
}

TEST(TrayIconTest, TheIconFollowsThePhase) {
    Tray t;
    ASSERT_TRUE(t.ready);
    const auto iconNow = [&] { return t.tray.icon().icon().pixmap(22, 22).toImage(); };
    const QImage idle = iconNow();
    // Gives the recorder something to hand over, so that releasing the key leads to a
    // transcription.
    t.recorder.samples.assign(16000, 0.f);
    // Holds the transcriber back, so the busy icon can be captured before the phase returns to
    // idle.
    testing::Gate transcribing;
    t.fakes.transcriber->transcribeBehaviour = [&](const tessarine::SampleBuffer&, std::stop_token stop) {
        transcribing.wait(stop);
        return QString();
    };
    t.keys.press();
    const QImage recording = iconNow();
    t.keys.release();
    const QImage busy = iconNow();
    transcribing.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.state.phase() == TranscriptionPhase::idle(); }, 5000));
    t.recorder.startFailure = std::make_exception_ptr(RecorderError::converterSetup());
    t.keys.press();
    const QImage failed = iconNow();

    // The expected images are the built-in drawings, so this relies on no icon theme supplying the
    // tray icons.
    EXPECT_EQ(idle, drawnTrayIcon(TrayIconState::idle, 22).toImage());
    EXPECT_EQ(recording, drawnTrayIcon(TrayIconState::recording, 22).toImage());
    EXPECT_EQ(busy, drawnTrayIcon(TrayIconState::transcribing, 22).toImage());
    EXPECT_EQ(failed, drawnTrayIcon(TrayIconState::error, 22).toImage());
    const std::vector<QImage> all{idle, recording, busy, failed};
    // Compares each pair once, six in all, so no two states can share a picture.
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " and " << j;
}

// An icon theme that has the application's tray icons wins over the drawings.
TEST(TrayIconTest, AnIconThemeWithTheTrayIconsIsUsed) {
    QTemporaryDir themes;
    ASSERT_TRUE(themes.isValid());
    const QDir theme(themes.filePath(QStringLiteral("test-theme")));
    ASSERT_TRUE(theme.mkpath(QStringLiteral("22x22/status")));
    QFile index(theme.filePath(QStringLiteral("index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // The directory named here must match the folder made above, or Qt will not search it.
    index.write("[Icon Theme]\nName=test-theme\nDirectories=22x22/status\n\n"
                "[22x22/status]\nSize=22\nContext=Status\nType=Fixed\n");
    // Closing flushes the index to disk before Qt reads it.
    index.close();
    QImage blue(22, 22, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    ASSERT_TRUE(blue.save(theme.filePath(QStringLiteral("22x22/status/vesperly-tray-recording.png"))));

    // These settings belong to the whole process, so they are saved here and put back before the
    // checks, keeping other tests unaffected.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setThemeName(QStringLiteral("test-theme"));
    // Read before the theme goes back: a theme icon is looked up when drawn.
    const QIcon themed = trayIcon(TrayIconState::recording);
    const QString themedName = themed.name();
    // The centre of the 22 by 22 image, which is plain blue only if the file written above was
    // used.
    const QColor themedColour = themed.pixmap(22, 22).toImage().pixelColor(11, 11);
    const QIcon drawn = trayIcon(TrayIconState::idle);
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);

    EXPECT_EQ(themedName, QStringLiteral("vesperly-tray-recording"));
    EXPECT_EQ(themedColour, QColor(Qt::blue));
    EXPECT_TRUE(drawn.name().isEmpty()) << "no themed idle icon: the drawing";
    EXPECT_FALSE(drawn.pixmap(22, 22).isNull());
}

}  // namespace
}  // namespace vesperly

int main(int argc, char** argv) {
    const vesperly::testing::PrivateHome home("vesperly-tray-tests");
    // 2 tells a failed setup from failed tests, for which RUN_ALL_TESTS returns 1.
    if (!home.ok()) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // Qt picks its platform plugin while this is constructed, so the variables above must be set
    // first.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
