// Shows the tray menu and the recording panel driven through a scripted
// dictation, and saves screenshots of them: the tray menu while the model
// loads, the panel while recording (with a moving level) and while
// transcribing. Test-only: the controller runs on the test fakes.
//
//   vesperly_shell_preview <output folder>
//
// Needs an X display with a system tray (scripts/screenshots.sh provides one).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstdio>

#include "FakeCollaborators.h"
#include "core/AppState.h"
#include "ui/RecordingPanelController.h"
#include "ui/TrayIcon.h"
#include "ui/TrayMenuModel.h"

namespace {

using namespace vesperly;
using tessarine::DownloadUtils::DownloadPhase;
using tessarine::DownloadUtils::DownloadProgress;

/// A desktop to show the panel against: a wallpaper and a text document.
class Backdrop final : public QWidget {
public:
    Backdrop() {
        setWindowTitle(QStringLiteral("backdrop"));
        setAttribute(Qt::WA_ShowWithoutActivating);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient wallpaper(0, 0, width(), height());
        wallpaper.setColorAt(0, QColor(0x2b, 0x3a, 0x55));
        wallpaper.setColorAt(1, QColor(0x6b, 0x4a, 0x6e));
        painter.fillRect(rect(), wallpaper);
        const QRect page(width() / 2 - 330, 60, 660, height() - 60);
        painter.fillRect(page, QColor(0xfb, 0xfb, 0xf8));
        painter.setPen(QColor(0x33, 0x33, 0x33));
        QFont font = painter.font();
        font.setPixelSize(15);
        painter.setFont(font);
        const char* lines[] = {"Meeting notes",
                               "",
                               "The quarterly review moves to Thursday. Marta will share",
                               "the draft agenda by Monday; comments go in the shared folder.",
                               "",
                               "Open questions:",
                               "  - who owns the migration of the old reports?",
                               "  - can the release wait until the translations are in?",
                               "",
                               "Next steps: collect the numbers, book the large room,",
                               "send the invitation to the whole team."};
        int y = page.top() + 40;
        for (const char* line : lines) {
            painter.drawText(page.left() + 40, y, QString::fromUtf8(line));
            y += 26;
        }
        // Text down to the panel's height, so the capsule sits over something.
        for (int row = 0; y < height() - 20; ++row, y += 26) {
            painter.drawText(page.left() + 40, y,
                             QStringLiteral("Line %1 of the document continues below the fold of the page.").arg(row + 12));
        }
    }
};

void settle(int milliseconds) { QTest::qWait(milliseconds); }

bool save(const QImage& image, const QString& path) {
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    return true;
}

QImage grabScreen(const QRect& area) {
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) return 2;

    testing::Fakes fakes;
    testing::FakeRecorder& recorder = *fakes.recorder;
    testing::FakeShortcutFacility& keys = *fakes.shortcuts;
    testing::Gate loaded;
    testing::Gate transcribed;
    fakes.transcriber->prepareBehaviour = [&](const auto& progress, std::stop_token stop) {
        progress(DownloadProgress{0.427, DownloadPhase::downloading(3, 7)});
        loaded.wait(stop);
    };
    fakes.transcriber->transcribeBehaviour = [&](const auto&, std::stop_token stop) {
        transcribed.wait(stop);
        return QString();
    };

    AppState state(std::move(fakes.bundle));
    TrayMenuModel menuModel(state);
    TrayIcon tray(menuModel);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    RecordingPanelController panel(state, engine);

    // Below the tray's strip along the top edge.
    Backdrop backdrop;
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry().adjusted(0, 28, 0, 0));
    backdrop.show();

    int failures = 0;

    // The tray menu while the model downloads.
    if (!tray.show()) return 1;
    state.loadModelIfNeeded();
    if (!QTest::qWaitFor([&] { return menuModel.statusLine() == QStringLiteral("Loading model... 42%"); }, 5000)) {
        return 1;
    }
    if (!QTest::qWaitFor([&] { return !tray.icon().geometry().isEmpty(); }, 5000)) return 1;
    const QRect icon = tray.icon().geometry();
    tray.menu().popup(icon.bottomLeft() + QPoint(0, 4));
    settle(600);
    const QRect menu = tray.menu().geometry();
    const QRect trayShot =
        menu.united(icon).adjusted(-24, -8, 24, 24) & QGuiApplication::primaryScreen()->geometry();
    failures += !save(grabScreen(trayShot), out.filePath(QStringLiteral("tray-menu.png")));
    tray.menu().hide();
    loaded.open();
    if (!QTest::qWaitFor([&] { return state.modelStatus() == ModelStatus::ready(); }, 5000)) return 1;

    // Recording, with a speech-like level every 40 ms.
    keys.press();
    QElapsedTimer clock;
    clock.start();
    QTimer levels;
    QObject::connect(&levels, &QTimer::timeout, [&] {
        const double t = clock.elapsed() / 1000.0;
        const double syllables = 0.5 + 0.5 * std::sin(t * 2 * M_PI * 3.1);
        const double words = 0.55 + 0.45 * std::sin(t * 2 * M_PI * 0.7 + 1.0);
        const double grain = 0.75 + 0.25 * std::sin(t * 97.0);
        recorder.onLevel(static_cast<float>(0.08 + 0.75 * syllables * words * grain));
    });
    levels.start(40);
    settle(2450);
    const QRect panelArea = panel.window().geometry().adjusted(-40, -30, 40, 30);
    failures += !save(grabScreen(panelArea), out.filePath(QStringLiteral("panel-recording.png")));
    levels.stop();

    // Transcribing: the shimmer mid-sweep.
    recorder.samples.assign(40000, 0.0f);
    keys.release();
    // Two sweeps and a bit more than half of the next: the highlight is then
    // over the left half of the track.
    settle(2 * 1150 + 650);
    const QRect transcribingArea = panel.window().geometry().adjusted(-40, -30, 40, 30);
    failures += !save(grabScreen(transcribingArea), out.filePath(QStringLiteral("panel-transcribing.png")));

    transcribed.open();  // back to idle
    if (!QTest::qWaitFor([&] { return state.phase() == TranscriptionPhase::idle(); }, 5000)) return 1;
    settle(100);
    if (panel.window().isVisible()) {
        std::fprintf(stderr, "the panel is still shown after returning to idle\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
