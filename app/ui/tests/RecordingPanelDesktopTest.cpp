// The recording panel as a user meets it, on a private X server with a window
// manager: it appears while recording and transcribing and goes away on idle,
// never takes the keyboard from the window being dictated into, lets clicks
// through to that window, and draws the capsule with its bars.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <memory>

#include "DesktopSession.h"
#include "DesktopTestMain.h"
#include "FakeCollaborators.h"
#include "core/AppState.h"
#include "core/RecorderError.h"
#include "ui/RecordingPanelController.h"

namespace vesperly::testing {
namespace {

using Phase = TranscriptionPhase;

// Generous: under the sanitizers on a busy machine the software renderer draws
// a frame in hundreds of milliseconds, and animations advance per frame.
constexpr int kWaitMs = 30000;

DesktopSession* session = nullptr;

template <typename Predicate>
bool eventually(Predicate predicate) {
    return QTest::qWaitFor(predicate, kWaitMs);
}

QString x11Tool(const QString& program, const QStringList& arguments) {
    return runTool(program, arguments, session->environment());
}

QString windowId(const QWindow& window) { return QString::number(window.winId()); }

/// What the X server says about the window's mapping: "IsViewable" or
/// "IsUnMapped".
QString mapState(const QWindow& window) {
    static const QRegularExpression pattern(QStringLiteral("Map State: (\\w+)"));
    return pattern.match(x11Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), windowId(window)})).captured(1);
}

QString activeWindow() {
    static const QRegularExpression pattern(QStringLiteral("window id # (0x[0-9a-f]+)"));
    const QString id =
        pattern.match(x11Tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")}))
            .captured(1);
    bool ok = false;
    const qulonglong value = id.toULongLong(&ok, 16);
    return ok ? QString::number(value) : QString();
}

/// The receiver window in its own process; collects what it reports.
class Receiver {
public:
    Receiver() {
        process_.setProcessEnvironment(session->environment());
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        });
        process_.start(QStringLiteral(RECEIVER_PATH), {});
    }
    ~Receiver() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    /// Waits for the window, activates it and waits until its field has focus.
    bool focus() {
        id_ = x11Tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                 QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                 QStringLiteral("^receiver$")})
                  .trimmed();
        if (id_.isEmpty()) return false;
        x11Tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id_});
        return eventually([this] { return lines_.contains(QStringLiteral("focus")); });
    }

    const QString& id() const noexcept { return id_; }
    bool saw(const QString& line) const { return lines_.contains(line); }
    const QStringList& lines() const noexcept { return lines_; }

private:
    QProcess process_;
    QStringList lines_;
    QString id_;
};

void type(const QString& text) {
    x11Tool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
}

class RecordingPanelDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(session, nullptr);
        transcriber.transcribeBehaviour = [this](const tessarine::SampleBuffer&, std::stop_token stop) {
            transcribed.wait(stop);
            return QString();
        };
        state = std::make_unique<AppState>(std::move(fakes.bundle));
        state->loadModelIfNeeded();
        ASSERT_TRUE(eventually([&] { return state->modelStatus() == ModelStatus::ready() && state->micGranted(); }));
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        panel = std::make_unique<RecordingPanelController>(*state, engine);
    }

    void TearDown() override {
        transcribed.open();
        panel.reset();
        state.reset();
    }

    QQuickWindow& window() const { return panel->window(); }
    bool shown() const { return window().isVisible() && mapState(window()) == QStringLiteral("IsViewable"); }
    bool hidden() const { return !window().isVisible() && mapState(window()) != QStringLiteral("IsViewable"); }

    Fakes fakes;
    FakeRecorder& recorder = *fakes.recorder;
    FakeTranscriber& transcriber = *fakes.transcriber;
    FakeShortcutFacility& keys = *fakes.shortcuts;
    Gate transcribed;
    std::unique_ptr<AppState> state;
    QQmlEngine engine;
    std::unique_ptr<RecordingPanelController> panel;
};

TEST_F(RecordingPanelDesktopTest, ShowsWhileRecordingAndTranscribingAndHidesOnIdleAndError) {
    ASSERT_TRUE(eventually([&] { return mapState(window()) == QStringLiteral("IsUnMapped"); }));
    const WId built = window().winId();

    keys.press();
    ASSERT_TRUE(eventually([&] { return shown(); }));
    // Centred at the bottom of the screen, the capsule's lower edge 100 px above
    // it (the window's own lower edge 80 px above, below a 20 px shadow margin).
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect expected(QPoint(screen.center().x() + 1 - 133, screen.bottom() + 1 - 80 - 84), QSize(266, 84));
    EXPECT_TRUE(eventually([&] { return window().geometry() == expected; }))
        << window().geometry().x() << "," << window().geometry().y() << " " << window().width() << "x"
        << window().height();

    recorder.samples.assign(AppState::kMinimumSamples, 0.0f);
    keys.release();
    ASSERT_TRUE(eventually([&] { return state->phase() == Phase::transcribing(); }));
    QTest::qWait(200);  // let a wrongly queued hide show itself
    EXPECT_TRUE(shown()) << "stays up while transcribing";

    transcribed.open();
    ASSERT_TRUE(eventually([&] { return hidden(); }));

    recorder.startFailure = std::make_exception_ptr(RecorderError::engineStart("no device"));
    keys.press();
    ASSERT_EQ(state->phase().kind(), Phase::Kind::error);
    QTest::qWait(200);
    EXPECT_TRUE(hidden()) << "an error does not show the panel";

    recorder.startFailure = nullptr;
    keys.press();  // leaves the error and records again
    ASSERT_TRUE(eventually([&] { return shown(); }));
    EXPECT_EQ(window().winId(), built) << "the same window every time, never rebuilt";
    recorder.samples.clear();
    keys.release();
    EXPECT_TRUE(eventually([&] { return hidden(); }));
}

TEST_F(RecordingPanelDesktopTest, KeepsTheKeyboardWithTheFocusedWindowAndLetsClicksThrough) {
    Receiver receiver;
    ASSERT_TRUE(receiver.focus());
    type(QStringLiteral("abc"));
    ASSERT_TRUE(eventually([&] { return receiver.saw(QStringLiteral("text:abc")); })) << receiver.lines().join(' ').toStdString();

    keys.press();
    ASSERT_TRUE(eventually([&] { return shown(); }));
    EXPECT_FALSE(window().isActive());
    EXPECT_EQ(activeWindow(), QString::number(receiver.id().toULongLong()));

    type(QStringLiteral("def"));
    EXPECT_TRUE(eventually([&] { return receiver.saw(QStringLiteral("text:abcdef")); }))
        << receiver.lines().join(' ').toStdString();

    const QPoint centre = window().geometry().center();
    x11Tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(centre.x()),
                                        QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(eventually([&] {
        return receiver.saw(QStringLiteral("click:%1,%2").arg(centre.x()).arg(centre.y()));
    })) << receiver.lines().join(' ').toStdString();
    EXPECT_TRUE(shown());
    EXPECT_EQ(activeWindow(), QString::number(receiver.id().toULongLong()));

    recorder.samples.clear();
    keys.release();
}

void switchToDesktop(int desktop) {
    x11Tool(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QString::number(desktop)});
}

TEST_F(RecordingPanelDesktopTest, StaysOnTopOnEveryDesktopAndOutOfTheTaskbar) {
    for (int show = 0; show < 2; ++show) {  // the window manager drops these states on every hide
        keys.press();
        ASSERT_TRUE(eventually([&] { return shown(); }));
        const QString states =
            x11Tool(QStringLiteral("xprop"), {QStringLiteral("-id"), windowId(window()), QStringLiteral("_NET_WM_STATE"),
                                              QStringLiteral("_NET_WM_DESKTOP")});
        EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"))) << states.toStdString();
        EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))) << states.toStdString();
        EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"))) << states.toStdString();

        // The manager unmaps the windows of other desktops, but not this one.
        switchToDesktop(1);
        QTest::qWait(200);
        EXPECT_TRUE(shown()) << "on the second desktop";
        switchToDesktop(0);

        recorder.samples.clear();
        keys.release();
        ASSERT_TRUE(eventually([&] { return hidden(); }));
    }
}

/// True when `pixel` is the recording orange at full strength, give or take
/// antialiasing.
bool isRecordingOrange(QRgb pixel) {
    return qAbs(qRed(pixel) - 250) < 12 && qAbs(qGreen(pixel) - 140) < 12 && qAbs(qBlue(pixel) - 71) < 12 &&
           qAlpha(pixel) > 240;
}

TEST_F(RecordingPanelDesktopTest, DrawsTheCapsuleWithFullBarsForFullLevels) {
    keys.press();
    ASSERT_TRUE(eventually([&] { return shown(); }));
    for (int i = 0; i < 4; ++i) recorder.onLevel(1.0f);
    // The newest bar is the 22nd, 2 px wide every 5 px from the waveform's left
    // edge at 20 + 18 px; full height spans the 22 px row from y = 31 to 53
    // (its round ends only partly cover the first and last of those).
    const int newestBar = 20 + 18 + 21 * 5;
    QImage image;
    const bool drawn = eventually([&] {
        image = window().grabWindow();
        return !image.isNull() && isRecordingOrange(image.pixel(newestBar, 42)) &&
               isRecordingOrange(image.pixel(newestBar, 33)) && isRecordingOrange(image.pixel(newestBar, 51));
    });
    if (!drawn && !image.isNull()) image.save(QStringLiteral("recording-panel-failure.png"));
    ASSERT_TRUE(drawn) << "see recording-panel-failure.png";

    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0) << "the corner outside the capsule is clear";
    const QRgb oldest = image.pixel(20 + 18, 42);  // a silent bar, 3 px tall at 55 %
    EXPECT_FALSE(isRecordingOrange(oldest));
    EXPECT_GT(qRed(oldest), qBlue(oldest) + 40) << "but still orange-tinted";
    EXPECT_FALSE(isRecordingOrange(image.pixel(newestBar, 42 - 14))) << "no bar above the row";

    recorder.samples.clear();
    keys.release();
}

}  // namespace
}  // namespace vesperly::testing

int main(int argc, char** argv) {
    return vesperly::testing::runTestsOnDesktop<QApplication>(argc, argv, {.windowManager = true, .sessionBus = false},
                                                            vesperly::testing::session, true);
}
