// The windows as QML: they load cleanly, bind to the controller, and their
// controls call what they should. The logic behind them is tested on the view
// models; these tests catch faults in the wiring.
#include <gmock/gmock.h>

#include <QColor>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "FakeCollaborators.h"
#include "VersionServer.h"
#include "SettingsViewModel.h"
#include "WindowHarness.h"
#include "core/AppState.h"

namespace vesperly::testing {
namespace {

// Tests that load the real QML windows over fake collaborators and operate them with mouse events.
// Each one builds a Controller, hands its AppState to a window created by name through
// WindowHarness, shows the window, and then compares item properties with what the fakes and
// h.services recorded. The Controller is declared before the harness in every test, so the window
// goes away before the state it is bound to. Changes that arrive through the event loop are polled
// with qWaitFor for up to kWaitMs, while those expected at once are compared directly. The
// settings tests add a local version server, which has to be configured before the window is
// shown.
constexpr int kWaitMs = 10000;

/// A controller on fakes with the model ready and both permissions granted
/// unless the test says otherwise.
struct Controller {
    // The permission answers are set before AppState is built, so the state starts out with the
    // test's values. Pending events are processed before the model status is set, so work queued
    // during construction cannot run after it.
    explicit Controller(bool mic = true, bool trusted = true, ModelStatus status = ModelStatus::ready()) {
        fakes.permissions->microphone = mic ? MicrophoneStatus::available(QStringLiteral("Built-in Audio"))
                                            : MicrophoneStatus::noMicrophone();
        fakes.permissions->trusted = trusted;
        // The bundle is moved from here and cannot supply a second AppState. Tests keep steering
        // the collaborators through the other members of fakes.
        state = std::make_unique<AppState>(std::move(fakes.bundle));
        QCoreApplication::processEvents();
        state->setModelStatus(status);
    }
    Fakes fakes;
    // Declared after fakes, so the state is destroyed first, while the fakes still exist.
    std::unique_ptr<AppState> state;
};

// A null item counts as not visible. isVisible() takes hidden parents into account but opacity()
// is the item's own value, so a page fading out counts as visible until it is hidden or its
// opacity reaches 0.
bool visibleOnScreen(QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

// With a microphone and a ready model, the accessibility permission is the only thing missing, so
// that page has to be the one on show.
TEST(OnboardingWindow, LoadsAtItsFixedSizeOnTheStepTheStateCallsFor) {
    Controller controller(/*mic=*/true, /*trusted=*/false);
    WindowHarness h;
    QQuickWindow* window = h.create(QStringLiteral("OnboardingWindow"), controller.state.get());
    ASSERT_NE(window, nullptr) << h.warnings().join('\n').toStdString();
    EXPECT_EQ(window->title(), QStringLiteral("Welcome to Vesperly"));
    EXPECT_EQ(window->size(), QSize(520, 420));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    ASSERT_TRUE(h.show());

    EXPECT_TRUE(visibleOnScreen(h.item("accessibilityPage")));
    EXPECT_FALSE(visibleOnScreen(h.item("downloadPage")));
    ASSERT_TRUE(h.click(h.item("openAccessibilityButton")));
    EXPECT_EQ(controller.fakes.permissions->nudges, 2);  // one at start-up, one now
    EXPECT_EQ(h.services.calls, QStringList{QStringLiteral("openAccessibilityHelp")});

    // Changing the fake alone tells nobody. refreshPermissions() makes the state look again, so
    // the test need not depend on when that would otherwise happen.
    controller.fakes.permissions->trusted = true;
    controller.state->refreshPermissions();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !visibleOnScreen(h.item("accessibilityPage")); }, kWaitMs));
    EXPECT_TRUE(visibleOnScreen(h.item("donePage")));
    // Checked at the end, so that warnings raised by the clicks and the page change count as well
    // as those from loading.
    EXPECT_THAT(h.warnings(), ::testing::IsEmpty());
}

// The default Controller has nothing missing, so onboarding opens directly on its last page.
TEST(OnboardingWindow, GetStartedClosesTheWindow) {
    Controller controller;
    WindowHarness h;
    QQuickWindow* window = h.create(QStringLiteral("OnboardingWindow"), controller.state.get());
    ASSERT_NE(window, nullptr) << h.warnings().join('\n').toStdString();
    ASSERT_TRUE(h.show());
    ASSERT_TRUE(visibleOnScreen(h.item("donePage")));
    // The name between the quotation marks is the one the Controller constructor gave the fake
    // microphone, which shows that the text comes from the state.
    EXPECT_EQ(h.item("doneInputText")->property("text").toString(),
              QStringLiteral("Vesperly will record from \u201CBuilt-in Audio\u201D."));
    ASSERT_TRUE(h.click(h.item("getStartedButton")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
}

TEST(OnboardingWindow, FailedDownloadOffersTryAgain) {
    // The failure is set as a status without any load having run. That is why prepareCalls is
    // exactly 1 after the click below: the retry is the first call.
    Controller controller(true, true, ModelStatus::failed("The network connection was lost."));
    WindowHarness h;
    ASSERT_NE(h.create(QStringLiteral("OnboardingWindow"), controller.state.get()), nullptr);
    ASSERT_TRUE(h.show());
    QQuickItem* message = h.item("failureMessage");
    ASSERT_TRUE(visibleOnScreen(message));
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("The network connection was lost."));
    EXPECT_EQ(h.item("progressLabel")->property("text").toString(), QStringLiteral("Download failed"));

    ASSERT_TRUE(h.click(h.item("tryAgainButton")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.state->modelStatus() == ModelStatus::ready(); }, kWaitMs));
    EXPECT_EQ(controller.fakes.transcriber->prepareCalls, 1);
    // The pointer was taken while the message was showing. The same item must now be hidden,
    // because the status has moved from failed to ready.
    EXPECT_FALSE(message->isVisible());
}

TEST(OnboardingWindow, TheMicrophoneStepChecksAgainAndOpensTheSoundSettings) {
    // Only the microphone is missing here, so its page is the one that opens.
    Controller controller(/*mic=*/false);
    WindowHarness h;
    ASSERT_NE(h.create(QStringLiteral("OnboardingWindow"), controller.state.get()), nullptr);
    ASSERT_TRUE(h.show());
    ASSERT_TRUE(visibleOnScreen(h.item("microphonePage")));
    EXPECT_EQ(h.item("microphoneText")->property("text").toString(),
              QStringLiteral("No microphone found. Plug one in, or choose one as the input in the sound settings."));
    EXPECT_FALSE(h.item("microphoneCheckResult")->isVisible());

    ASSERT_TRUE(h.click(h.item("openSoundSettingsButton")));
    // The whole list is compared, so a second call or a call to another service would fail the
    // test too.
    EXPECT_EQ(h.services.calls, QStringList{QStringLiteral("openSoundSettings")});
    ASSERT_TRUE(h.click(h.item("checkMicrophoneButton")));
    // The fake holds the request instead of answering it. This lets the test see the button in its
    // "Checking…" state before it supplies the answer by calling the stored callback.
    ASSERT_EQ(controller.fakes.permissions->pendingMicRequests.size(), 1u);
    EXPECT_EQ(h.item("checkMicrophoneButton")->property("text").toString(), QStringLiteral("Checking…"));
    controller.fakes.permissions->pendingMicRequests[0](MicrophoneStatus::noMicrophone());
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.item("microphoneCheckResult")->isVisible(); }, kWaitMs));
    // Only the end of the text is compared, so the test does not depend on what stands before the
    // colon.
    EXPECT_TRUE(h.item("microphoneCheckResult")->property("text").toString().endsWith(": No microphone found."));
    EXPECT_EQ(h.item("checkMicrophoneButton")->property("text").toString(), QStringLiteral("Check again"));
    EXPECT_THAT(h.warnings(), ::testing::IsEmpty());
}

TEST(OnboardingWindow, WithoutTheHubTheInstalledModelIsOffered) {
    // The status has to be notLoaded for loadModelIfNeeded() to have a load to start.
    Controller controller(true, true, ModelStatus::notLoaded());
    controller.fakes.modelStore->installed = true;
    controller.fakes.modelStore->present = false;
    // Preparing fails for as long as the store lacks the model and succeeds once present is true.
    // The same behaviour therefore serves both the failed first load and the one after the click.
    controller.fakes.transcriber->prepareBehaviour = [&](const auto&, std::stop_token) {
        if (!controller.fakes.modelStore->present)
            throw tessarine::SystemError("libcurl", 6, "Could not resolve host: huggingface.co");
    };
    controller.state->loadModelIfNeeded();
    WindowHarness h;
    ASSERT_NE(h.create(QStringLiteral("OnboardingWindow"), controller.state.get()), nullptr);
    ASSERT_TRUE(h.show());
    // The load was started before the window existed and may fail before or after the window
    // loads, so the offer is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return visibleOnScreen(h.item("useInstalledModelButton")); }, kWaitMs));
    EXPECT_TRUE(visibleOnScreen(h.item("installedModelText")));
    EXPECT_TRUE(visibleOnScreen(h.item("tryAgainButton")));

    ASSERT_TRUE(h.click(h.item("useInstalledModelButton")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.state->modelStatus() == ModelStatus::ready(); }, kWaitMs));
    // A count of one shows that the click led to a single install.
    EXPECT_EQ(controller.fakes.modelStore->installs, 1);
    EXPECT_FALSE(h.item("useInstalledModelButton")->isVisible());
    EXPECT_THAT(h.warnings(), ::testing::IsEmpty());
}

TEST(PrimaryButton, HoverBrightensAndPressingReturnsToOrange) {
    // Without a microphone the window opens on the page holding checkMicrophoneButton. The button
    // must be on screen to receive the mouse events below.
    Controller controller(/*mic=*/false);
    WindowHarness h;
    ASSERT_NE(h.create(QStringLiteral("OnboardingWindow"), controller.state.get()), nullptr);
    ASSERT_TRUE(h.show());
    QQuickItem* button = h.item("checkMicrophoneButton");
    ASSERT_TRUE(visibleOnScreen(button));
    // These are lower bounds, 236, 256 and 196, so a button may grow with its label but not shrink
    // below them.
    EXPECT_GE(button->width(), 200 + 36);
    EXPECT_GE(h.item("openAccessibilityButton")->width(), 220 + 36);
    EXPECT_GE(h.item("getStartedButton")->width(), 160 + 36);

    const QColor orange = QColor::fromRgbF(0.98f, 0.55f, 0.28f);
    const QColor bright = QColor::fromRgbF(1.0f, 0.62f, 0.36f);
    // Reads the property afresh on each call, so it can be polled while the colour changes.
    // Comparing rgb() reduces both sides to 8 bits per channel, for example 250, 140, 71 for the
    // orange, so float rounding does not matter.
    const auto fill = [&] { return button->property("fill").value<QColor>().rgb(); };
    EXPECT_EQ(fill(), orange.rgb());

    // QTest mouse events take window coordinates, so the button's own centre is mapped to the
    // scene first.
    const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QTest::mouseMove(button->window(), centre);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fill() == bright.rgb(); }, kWaitMs));
    // The press comes after the hover colour has been seen. Starting from the resting orange, the
    // check for orange would pass without any change.
    QTest::mousePress(button->window(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fill() == orange.rgb(); }, kWaitMs));
    QTest::mouseRelease(button->window(), Qt::LeftButton, {}, centre);
    // The pointer is still over the button on release, so the hover colour returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fill() == bright.rgb(); }, kWaitMs));
    // Press and release on the same spot make one click, hence one microphone request. Hovering
    // alone must not add another.
    EXPECT_EQ(controller.fakes.permissions->pendingMicRequests.size(), 1u);
}

/// The settings window with its update checks pointed at a local server.
struct SettingsHarness {
    // The configuration is set between creating and showing the window, because showing it starts
    // the update check. If creation fails, both pointers stay null, so a test must assert on
    // window before going on.
    explicit SettingsHarness(Controller& controller) {
        window = h.create(QStringLiteral("SettingsWindow"), controller.state.get());
        if (!window) return;
        model = window->findChild<SettingsViewModel*>(QStringLiteral("settingsModel"));
        if (model) {
            // The running version is given as 1.3.2 and the server answers 1.4.0, so a check finds
            // a newer release and the download button appears.
            model->setUpdateConfig(UpdateService::Config{QUrl(QString::fromStdString(server.url("/version"))), {},
                                                         QStringLiteral("1.3.2")});
        }
    }

    // Declared first, so it is listening before the constructor body asks for its URL and outlives
    // the window that sends requests to it.
    VersionServer server{VersionServer::Response{200, R"({"version": "1.4.0"})"}};
    WindowHarness h;
    QQuickWindow* window = nullptr;
    SettingsViewModel* model = nullptr;
};

TEST(SettingsWindow, ShowsTheStateAndChecksForUpdatesWhenShown) {
    Controller controller(/*mic=*/false, /*trusted=*/true);
    SettingsHarness s(controller);
    ASSERT_NE(s.window, nullptr) << s.h.warnings().join('\n').toStdString();
    ASSERT_NE(s.model, nullptr);
    EXPECT_EQ(s.window->title(), QStringLiteral("Settings"));
    EXPECT_EQ(s.window->width(), 460);
    EXPECT_GT(s.window->height(), 300);
    EXPECT_EQ(s.window->minimumSize(), s.window->maximumSize());
    EXPECT_TRUE(s.server.requests().empty());  // nothing before the window shows

    ASSERT_TRUE(s.h.show());
    // The button appears only after the server's answer has been handled, so the request count on
    // the next line is no longer racing the network.
    EXPECT_TRUE(QTest::qWaitFor([&] { return visibleOnScreen(s.h.item("downloadButton")); }, kWaitMs));
    EXPECT_EQ(s.server.requests().size(), 1u);
    EXPECT_FALSE(s.h.item("checkButton")->isVisible());

    QQuickItem* mic = s.h.item("microphoneControl");
    QQuickItem* accessibility = s.h.item("accessibilityControl");
    // Both permission controls contain items of the same names, so each lookup is limited to one
    // control by its second argument.
    EXPECT_FALSE(s.h.item("granted", mic)->isVisible());
    EXPECT_TRUE(s.h.item("granted", accessibility)->isVisible());
    EXPECT_FALSE(s.h.item("grantButton", accessibility)->isVisible());
    EXPECT_EQ(s.h.item("grantButton", mic)->property("text").toString(), QStringLiteral("Check again"));
    EXPECT_EQ(s.h.item("settingsButton", mic)->property("text").toString(), QStringLiteral("Sound settings"));
    EXPECT_EQ(s.h.item("settingsButton", accessibility)->property("text").toString(), QStringLiteral("Help"));
    EXPECT_EQ(s.h.item("subtitle", s.h.item("microphoneRow"))->property("text").toString(),
              QStringLiteral("Required for recording your voice. No microphone found."));

    ASSERT_TRUE(s.h.click(s.h.item("settingsButton", mic)));
    EXPECT_EQ(s.h.services.calls, QStringList{QStringLiteral("openSoundSettings")});
    ASSERT_TRUE(s.h.click(s.h.item("grantButton", mic)));
    ASSERT_EQ(controller.fakes.permissions->pendingMicRequests.size(), 1u);
    const MicrophoneStatus found = MicrophoneStatus::available(QStringLiteral("USB Microphone"));
    // This has to come before the callback. If the fake still said there was no microphone, a
    // later poll could undo the answer and hide the granted mark again.
    controller.fakes.permissions->microphone = found;  // the poll agrees
    controller.fakes.permissions->pendingMicRequests[0](found);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return s.h.item("granted", mic)->isVisible(); }, kWaitMs));
    EXPECT_THAT(s.h.warnings(), ::testing::IsEmpty());
}

TEST(SettingsWindow, WithUpdateChecksSwitchedOffShowingTheWindowAsksNothing) {
    Controller controller;
    SettingsHarness s(controller);
    ASSERT_NE(s.window, nullptr) << s.h.warnings().join('\n').toStdString();
    QQuickItem* consent = s.h.item("checkForUpdatesSwitch");
    ASSERT_TRUE(consent->property("checked").toBool()) << "on by default";
    // Off before the window is ever shown (a window not on screen takes no
    // clicks); the switch follows the stored setting.
    s.model->setCheckForUpdates(false);
    EXPECT_FALSE(consent->property("checked").toBool());

    ASSERT_TRUE(s.h.show());
    // The absence of a request cannot be polled for, so the test has to let a fixed time pass.
    QTest::qWait(500);  // long enough for a loopback request to arrive
    EXPECT_TRUE(s.server.requests().empty());
    EXPECT_FALSE(s.h.item("checkButton")->isVisible());
    EXPECT_FALSE(s.h.item("checkingIndicator")->isVisible());

    ASSERT_TRUE(s.h.click(consent));  // on again: checks at once
    EXPECT_TRUE(QTest::qWaitFor([&] { return visibleOnScreen(s.h.item("downloadButton")); }, kWaitMs));
    // The server counts from its creation, so one request in total also proves that showing the
    // window sent none.
    EXPECT_EQ(s.server.requests().size(), 1u);
    EXPECT_THAT(s.h.warnings(), ::testing::IsEmpty());
}

// A click can change a switch's own checked value. These steps show that the switch still ends up
// following the controller, whether the change is refused, accepted or made elsewhere.
TEST(SettingsWindow, SwitchesShowTheControllersValueAfterEveryToggle) {
    Controller controller;
    controller.fakes.loginItem->refuses = true;
    SettingsHarness s(controller);
    ASSERT_NE(s.window, nullptr) << s.h.warnings().join('\n').toStdString();
    ASSERT_TRUE(s.h.show());

    QQuickItem* launch = s.h.item("launchAtLoginSwitch");
    ASSERT_TRUE(s.h.click(launch));
    EXPECT_EQ(controller.fakes.loginItem->requests, std::vector<bool>{true});
    EXPECT_FALSE(launch->property("checked").toBool());  // refused: stays off
    controller.fakes.loginItem->refuses = false;
    // Coming after a click, this also shows that the click did not cut the switch off from the
    // state.
    controller.state->applyLaunchAtLogin(true);  // switched on elsewhere
    EXPECT_TRUE(launch->property("checked").toBool());

    QQuickItem* devMode = s.h.item("devModeSwitch");
    ASSERT_TRUE(s.h.click(devMode));
    EXPECT_TRUE(controller.state->devModeEnabled());
    // The same check for a change that was accepted: the click turned the mode on, and the state
    // turning it off must reach the switch.
    controller.state->setDevModeEnabled(false);
    EXPECT_FALSE(devMode->property("checked").toBool());
}

}  // namespace
}  // namespace vesperly::testing
