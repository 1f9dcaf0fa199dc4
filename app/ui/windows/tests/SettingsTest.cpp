/*
 * Tests the logic behind the settings window: functions that turn an update status into a text and
 * a control, and a SettingsViewModel in two surroundings. UpdateHarness points the model at a
 * local VersionServer, so showing the window sends a real request and the reply decides the row.
 * StateHarness attaches the model to an AppState on fakes and can replace both to imitate a
 * restart. Choices live in QSettings, which outlasts a single test, so tests that start from a
 * certain stored value write or clear it first.
 */
#include <gmock/gmock.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "FakeCollaborators.h"
#include "VersionServer.h"
#include "SettingsViewModel.h"
#include "UpdatePresentation.h"
#include "core/AppState.h"

namespace vesperly::testing {
namespace {

using Response = VersionServer::Response;

// A status with the subtitle and control expected for it when the running version is 1.4.2.
struct PresentationCase {
    UpdateStatus status;
    const char* subtitle;
    VersionControl control;
};

// Each subtitle starts with the running version; the offered one gets a "v", so available("1.5.0")
// ends in "v1.5.0". A check that could not reach the server leaves the check button in place, so
// the user can try again.
TEST(UpdatePresentation, SubtitleAndControlFollowTheStatus) {
    const PresentationCase cases[] = {
        {UpdateStatus::unknown(), "1.4.2", VersionControl::checkButton},
        {UpdateStatus::checking(), "1.4.2. Checking for updates…", VersionControl::progressIndicator},
        {UpdateStatus::upToDate(), "1.4.2 (up to date)", VersionControl::checkButton},
        {UpdateStatus::unreachable(), "1.4.2. Couldn't reach server", VersionControl::checkButton},
        {UpdateStatus::available("1.5.0"), "1.4.2. Update available: v1.5.0", VersionControl::downloadButton},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versionSubtitle(QStringLiteral("1.4.2"), c.status), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(versionControl(c.status), c.control) << c.subtitle;
    }
}

/// A settings model whose update checks go to a local server, for a running
/// version of 1.3.2.
struct UpdateHarness {
    UpdateHarness()
        : model(UpdateService::Config{QUrl(QString::fromStdString(server.url("/version"))),
                                      QUrl(QString::fromStdString(server.url("/download"))), QStringLiteral("1.3.2")}) {}

    /// Shows the window and waits for the check that starts with it.
    void showAndWait() {
        // The two checks that follow run before any waiting: the row must show the check as soon
        // as the window is shown, not when the reply arrives.
        model.setViewVisible(true);
        EXPECT_EQ(model.versionControlValue(), SettingsViewModel::ProgressIndicator);
        EXPECT_EQ(model.versionSubtitle(), QStringLiteral("1.3.2. Checking for updates…"));
        // Ends on whichever control replaces the progress indicator, so the caller still has to
        // check which one it is. A timeout is recorded as a failure but does not stop the calling
        // test.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return model.versionControlValue() != SettingsViewModel::ProgressIndicator; }, 20000));
    }

    // Has to stay above `model`: members are initialised in the order of declaration, and the
    // model's configuration is made from server.url(). It also means that the model is destroyed
    // first, while the server is still there.
    VersionServer server;
    SettingsViewModel model;
};

// A reply from the server and the version row it should lead to; `name` tells the rows apart when
// one fails.
struct ServerCase {
    const char* name;
    Response response;
    const char* subtitle;
    SettingsViewModel::Control control;
};

// Against the running 1.3.2, version 1.4.0 offers a download, while an equal or older one counts
// as up to date. Error statuses and a body that is not JSON all end as a server that could not be
// reached, never as up to date.
TEST(SettingsViewModel, VersionRowShowsTheCheckAgainstTheServer) {
    const ServerCase cases[] = {
        {"newer", {200, R"({"version": "1.4.0"})"}, "1.3.2. Update available: v1.4.0",
         SettingsViewModel::DownloadButton},
        {"equal", {200, R"({"version": "1.3.2"})"}, "1.3.2 (up to date)", SettingsViewModel::CheckButton},
        {"older", {200, R"({"version": "1.2.9"})"}, "1.3.2 (up to date)", SettingsViewModel::CheckButton},
        {"404", {404, "missing", "text/plain"}, "1.3.2. Couldn't reach server", SettingsViewModel::CheckButton},
        {"500", {500, "oops", "text/plain"}, "1.3.2. Couldn't reach server", SettingsViewModel::CheckButton},
        {"not JSON", {200, "version: 1.4.0", "text/plain"}, "1.3.2. Couldn't reach server",
         SettingsViewModel::CheckButton},
    };
    for (const auto& c : cases) {
        // A new harness for each row, so no result of the previous check can pass for this one.
        // The response is set before the window is shown, because showing it sends the request.
        UpdateHarness h;
        h.server.setResponse(c.response);
        h.showAndWait();
        EXPECT_EQ(h.model.versionSubtitle(), QString::fromUtf8(c.subtitle)) << c.name;
        EXPECT_EQ(h.model.versionControlValue(), c.control) << c.name;
    }
}

TEST(SettingsViewModel, VersionRowWithoutAServer) {
    QUrl nowhere;
    {
        // Lives just long enough to hand out an address. Once the block ends the server is gone,
        // and the check goes to a place where it no longer answers.
        const VersionServer closed;
        nowhere = QUrl(QString::fromStdString(closed.url("/version")));
    }
    SettingsViewModel model(UpdateService::Config{nowhere, {}, QStringLiteral("1.3.2")});
    model.setViewVisible(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.versionControlValue() == SettingsViewModel::CheckButton; }, 20000));
    EXPECT_EQ(model.versionSubtitle(), QStringLiteral("1.3.2. Couldn't reach server"));
}

// Requests are counted at the server because the row alone cannot tell a new check from the result
// of the last one: both read the same here.
TEST(SettingsViewModel, EachShowingChecksAgainAndHidingStopsTheCheck) {
    UpdateHarness h;
    h.server.setResponse(Response{200, R"({"version": "1.4.0"})"});
    h.showAndWait();
    h.model.setViewVisible(true);  // already shown: nothing new
    EXPECT_EQ(h.server.requests().size(), 1u);

    h.model.setViewVisible(false);
    h.showAndWait();  // shown again: a second check
    EXPECT_EQ(h.server.requests().size(), 2u);

    // A reply that does not come keeps the third check open, so the window can be hidden in the
    // middle of it. The wait for the third request makes sure that the check has really gone out
    // by then.
    h.server.setResponse(Response{.hang = true});
    h.model.setViewVisible(false);
    h.model.setViewVisible(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.server.requests().size() == 3u; }, 20000));
    h.model.setViewVisible(false);  // closed while checking: the check is dropped
    // Read without a wait: hiding must itself bring back the bare version, with neither the
    // earlier offer of 1.4.0 nor a complaint about the server.
    EXPECT_EQ(h.model.versionControlValue(), SettingsViewModel::CheckButton);
    EXPECT_EQ(h.model.versionSubtitle(), QStringLiteral("1.3.2"));
}

// With "Check for updates" off, opening the window (or asking) sends nothing
// to the vendor's site; switching it on checks at once.
TEST(SettingsViewModel, WithUpdateChecksOffNoRequestIsMade) {
    QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
    settings.setValue(SettingsViewModel::kCheckForUpdatesKey, false);
    // QSettings may hold a change back and write it later from the event loop; sync() writes it
    // now, before the model is built.
    settings.sync();
    {
        UpdateHarness h;
        h.server.setResponse(Response{200, R"({"version": "1.4.0"})"});
        EXPECT_FALSE(h.model.checkForUpdates());
        h.model.setViewVisible(true);
        h.model.checkNow();
        EXPECT_EQ(h.model.versionControlValue(), SettingsViewModel::NoControl);
        EXPECT_EQ(h.model.versionSubtitle(), QStringLiteral("1.3.2"));
        QTest::qWait(500);  // long enough for a loopback request to arrive
        EXPECT_TRUE(h.server.requests().empty());

        h.model.setCheckForUpdates(true);  // on while shown: a check at once
        EXPECT_EQ(h.model.versionControlValue(), SettingsViewModel::ProgressIndicator);
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.model.versionControlValue() == SettingsViewModel::DownloadButton; },
                                    20000));
        EXPECT_EQ(h.server.requests().size(), 1u);
        // Read through a new QSettings object, so the switch must have been stored and not merely
        // kept in the model.
        EXPECT_TRUE(QSettings(AppState::kSettingsName, AppState::kSettingsName)
                        .value(SettingsViewModel::kCheckForUpdatesKey)
                        .toBool());

        // The reply hangs, so the second check is certain to be open when the switch goes off.
        h.server.setResponse(Response{.hang = true});
        h.model.checkNow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.server.requests().size() == 2u; }, 20000));
        h.model.setCheckForUpdates(false);  // off while checking: the check is dropped
        EXPECT_EQ(h.model.versionControlValue(), SettingsViewModel::NoControl);
    }
    // The first model is gone by now, so this one can know the choice only from the stored
    // settings.
    UpdateHarness later;  // the choice is remembered
    EXPECT_FALSE(later.model.checkForUpdates());
    later.model.setViewVisible(true);
    QTest::qWait(500);
    EXPECT_TRUE(later.server.requests().empty());
    // Switches the stored value back on, since tests share the settings and those that wait for a
    // check would otherwise time out if run after this one. Hiding then drops the check that the
    // switch has just started.
    later.model.setCheckForUpdates(true);
    later.model.setViewVisible(false);
}

TEST(SettingsViewModel, AMissingVersionShowsAQuestionMark) {
    SettingsViewModel model(UpdateService::Config{});
    EXPECT_EQ(model.versionSubtitle(), QStringLiteral("?"));
}

/// A controller on fakes, as the settings window sees it.
struct StateHarness {
    StateHarness() : fakes(std::make_unique<Fakes>()) {
        state = std::make_unique<AppState>(std::move(fakes->bundle));
        model.setAppState(state.get());
    }

    /// Quits and starts the application again: a new controller on new devices.
    void restart() {
        // The order matters: the model lets go of the controller before it is destroyed, and the
        // controller goes before its fakes are replaced. Stored settings are left alone, so an
        // earlier choice seen afterwards has come from them.
        model.setAppState(nullptr);
        state.reset();
        fakes = std::make_unique<Fakes>();
        state = std::make_unique<AppState>(std::move(fakes->bundle));
        model.setAppState(state.get());
    }

    // Held by pointer so that restart() can put new ones in their place. The model lives on
    // through a restart, and being declared last it is destroyed first.
    std::unique_ptr<Fakes> fakes;
    std::unique_ptr<AppState> state;
    SettingsViewModel model{UpdateService::Config{}};
};

TEST(SettingsViewModel, DevModeIsStoredAndSurvivesARestart) {
    StateHarness h;
    QSignalSpy writes(h.state.get(), &AppState::devModeEnabledChanged);
    h.model.setDevModeEnabled(true);
    EXPECT_TRUE(h.state->devModeEnabled());
    EXPECT_EQ(writes.count(), 1);
    // Names and key are written out, which fixes where the value is kept. Renaming the key would
    // fail here, and would lose the choice users have already stored.
    EXPECT_TRUE(QSettings(QStringLiteral("Vesperly"), QStringLiteral("Vesperly")).value("devModeEnabled").toBool());

    h.restart();
    EXPECT_TRUE(h.state->devModeEnabled());

    // Follows a stored true, so a restart that still read the old value would show up.
    h.model.setDevModeEnabled(false);
    h.restart();
    EXPECT_FALSE(h.state->devModeEnabled());
}

TEST(SettingsViewModel, TheMicrophoneRowNamesTheInputOrWhatIsWrong) {
    StateHarness h;
    h.fakes->permissions->changeMicrophone(MicrophoneStatus::available(QStringLiteral("Built-in Audio")));
    QCoreApplication::processEvents();
    EXPECT_EQ(h.model.microphoneSubtitle(),
              QStringLiteral("Required for recording your voice. Input: \u201CBuilt-in Audio\u201D."));
    // Created after the first change has been delivered, so the count of 1 belongs to the loss of
    // the audio server alone.
    QSignalSpy changes(&h.model, &SettingsViewModel::microphoneChanged);
    h.fakes->permissions->changeMicrophone(MicrophoneStatus::noServer());
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(h.model.microphoneSubtitle(), QStringLiteral("Required for recording your voice. Audio server not running."));
}

// The controller reports what the system did and not what was asked for. When the login item
// refuses, the request has still reached it exactly once, yet launchAtLogin() stays false; the
// same call succeeds when it no longer refuses.
TEST(SettingsViewModel, LaunchAtLoginShowsWhatTheSystemDid) {
    StateHarness h;
    h.fakes->loginItem->refuses = true;
    h.model.setLaunchAtLogin(true);
    EXPECT_EQ(h.fakes->loginItem->requests, std::vector<bool>{true});
    EXPECT_FALSE(h.state->launchAtLogin());

    h.fakes->loginItem->refuses = false;
    h.model.setLaunchAtLogin(true);
    EXPECT_TRUE(h.state->launchAtLogin());
    h.model.setLaunchAtLogin(false);
    EXPECT_FALSE(h.state->launchAtLogin());
}

TEST(SettingsViewModel, PushToTalkRowFollowsTheKeyItsModeAndItsProblems) {
    // Cleared before the controller is built: a key or mode stored by another test would change
    // the first subtitle.
    QSettings(QStringLiteral("Vesperly"), QStringLiteral("Vesperly")).clear();
    StateHarness h;
    QSignalSpy changes(&h.model, &SettingsViewModel::dictationChanged);
    EXPECT_EQ(h.model.pushToTalkSubtitle(), "Hold the key below Esc anywhere to record. Release to paste.");
    // The model takes the mode as a number: 1 is toggle, which is pressed twice, and 0 is hold,
    // which pastes on release.
    h.model.setRecordingMode(1);
    EXPECT_EQ(h.state->recordingMode(), RecordingMode::toggle);
    EXPECT_EQ(h.model.pushToTalkSubtitle(), "Press the key below Esc anywhere to record, press it again to paste.");

    h.state->pickKey();
    EXPECT_EQ(h.model.pushToTalkSubtitle(), "Press the key or combination to use. Esc cancels.");
    // Key code 66 without modifiers reads as "key 66" in the texts below. Choosing it ends the
    // picking, and the text returns to the toggle wording set before.
    h.fakes->shortcuts->choose(KeyShortcut{66, Qt::NoModifier});
    EXPECT_EQ(h.model.pushToTalkSubtitle(), "Press key 66 anywhere to record, press it again to paste.");
    h.model.setRecordingMode(0);
    EXPECT_EQ(h.model.pushToTalkSubtitle(), "Hold key 66 anywhere to record. Release to paste.");

    // The state is reported under the shortcut's name and not its key; the text still has to name
    // the chosen key 66.
    h.fakes->shortcuts->changeState(HotkeyController::kIsoShortcutName, ShortcutState::taken);
    EXPECT_EQ(h.model.pushToTalkSubtitle(),
              "key 66 is in use by another application. Vesperly keeps trying; or choose another key.");
    // At least one signal for each of five changes: the mode to toggle, picking, choosing, the
    // mode back to hold, and the key being taken. More are allowed.
    EXPECT_GE(changes.count(), 5);
}

// Follows the choices to the controller, to the paster's options and through a restart. The
// settings are cleared first, so the values read at the end can only be those stored here.
TEST(SettingsViewModel, ChoicesReachTheControllerAndAreStored) {
    QSettings(QStringLiteral("Vesperly"), QStringLiteral("Vesperly")).clear();
    StateHarness h;
    h.model.setInsertionMode(1);
    // Comes after a valid choice on purpose of the checks below: the mode must still be type,
    // neither 7 nor a default.
    h.model.setInsertionMode(7);  // not a mode: ignored
    h.model.setMaxRecordingMinutes(2);
    EXPECT_EQ(h.state->insertionMode(), InsertionMode::type);
    // The model counts in minutes and the controller in seconds: 2 * 60 = 120.
    EXPECT_EQ(h.state->maxRecordingSeconds(), 120);
    EXPECT_EQ(h.fakes->paster->options.mode, InsertionMode::type);
    h.restart();
    EXPECT_EQ(h.model.insertionMode(), 1);
    EXPECT_EQ(h.model.maxRecordingMinutes(), 2);
}

}  // namespace
}  // namespace vesperly::testing
