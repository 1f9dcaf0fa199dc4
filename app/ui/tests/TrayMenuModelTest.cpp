/*
 * Follows the menu model's status line, icon state and signals while a real controller runs on
 * fakes. Each test keeps references to the fakes, moves the bundle into the controller and then
 * steers it by key presses, permission changes and shortcut states. Some effects are expected at
 * once and checked directly; those that arrive later are awaited with the event loop running.
 * Signal spies record the history, so extra or missing notifications show up too.
 */
#include "ui/TrayMenuModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "FakeCollaborators.h"
#include "core/AppState.h"

namespace vesperly {
namespace {

using tessarine::DownloadUtils::DownloadPhase;
using tessarine::DownloadUtils::DownloadProgress;

// An upper limit only: qWaitFor returns as soon as its condition holds.
constexpr int kWaitMs = 5000;

TEST(TrayMenuModelTest, FollowsTheControllerLive) {
    testing::Fakes fakes;
    testing::FakeTranscriber& transcriber = *fakes.transcriber;
    testing::FakePermissions& permissions = *fakes.permissions;
    testing::FakeShortcutFacility& keys = *fakes.shortcuts;
    // Declared before the controller so that it outlives it, since the prepare callback refers to
    // it.
    testing::Gate loaded;
    transcriber.prepareBehaviour = [&](const tessarine::DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
        // Reports 42% once and then blocks, so the loading line stays put until the test opens the
        // gate.
        progress(DownloadProgress{0.427, DownloadPhase::downloading(3, 7)});
        loaded.wait(stop);
    };
    permissions.microphone = MicrophoneStatus::noMicrophone();

    AppState state(std::move(fakes.bundle));
    TrayMenuModel model(state);
    // Attached after the model is built, so the initial "Corvel not loaded" is not in the recorded
    // list.
    QSignalSpy changes(&model, &TrayMenuModel::statusLineChanged);
    EXPECT_EQ(model.statusLine(), "Corvel not loaded");

    state.loadModelIfNeeded();
    EXPECT_EQ(model.statusLine(), "Loading model... 0%");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.statusLine() == "Loading model... 42%"; }, kWaitMs));
    loaded.open();
    // The model is now ready, and only then does the missing microphone show; during loading the
    // percentage hid it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.statusLine() == "No microphone found"; }, kWaitMs));
    EXPECT_EQ(model.iconState(), TrayIconState::error);

    keys.press();  // there is no microphone
    EXPECT_EQ(model.statusLine(), "Error: No microphone found");

    permissions.changeMicrophone(MicrophoneStatus::available(QStringLiteral("USB Microphone")));
    // The microphone's return also clears the error phase, without another key press.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.phase() == TranscriptionPhase::idle(); }, kWaitMs));
    EXPECT_EQ(model.statusLine(), "Ready. Hold ` to dictate.");
    EXPECT_EQ(model.iconState(), TrayIconState::idle);

    keys.press();
    EXPECT_EQ(model.iconState(), TrayIconState::recording);
    keys.release();  // nothing captured: too short
    EXPECT_EQ(model.iconState(), TrayIconState::idle);

    // The last release goes from recording straight back to ready: with nothing captured there is
    // no transcribing line.
    const QStringList expected{"Loading model... 0%",      "Loading model... 42%",       "No microphone found",
                               "Error: No microphone found", "Ready. Hold ` to dictate.", "Recording...",
                               "Ready. Hold ` to dictate."};
    QStringList seen;
    // The signal's first argument is the new text.
    for (const QList<QVariant>& change : changes) seen << change.at(0).toString();
    EXPECT_EQ(seen, expected) << "one notice per change of text, none for the permission poll's rewrites";
}

TEST(TrayMenuModelTest, AKeyConflictOrAFailedPasteReplacesTheReadyLineUntilItIsOver) {
    testing::Fakes fakes;
    testing::FakeShortcutFacility& keys = *fakes.shortcuts;
    testing::FakePaster& paster = *fakes.paster;
    fakes.recorder->samples.assign(16000, 0.1f);
    fakes.transcriber->transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) {
        return QStringLiteral("Hi");
    };
    // Set in advance; it takes effect at the first paste, further down.
    paster.nextOutcome = InsertionOutcome::failure(QStringLiteral("The window didn't take the text."));
    AppState state(std::move(fakes.bundle));
    TrayMenuModel model(state);
    QSignalSpy notices(&model, &TrayMenuModel::noticePosted);
    state.loadModelIfNeeded();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.statusLine() == "Ready. Hold ` to dictate."; }, kWaitMs));
    // The ready line says nothing about the microphone permission having been granted, so that is
    // awaited separately before any key press.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.micGranted(); }, kWaitMs));

    keys.changeState(HotkeyController::kIsoShortcutName, ShortcutState::taken);
    EXPECT_EQ(model.statusLine(), "Key unavailable: ` is in use by another application");
    // The conflict is not remembered: once the shortcut is active again the ready line returns.
    keys.changeState(HotkeyController::kIsoShortcutName, ShortcutState::active);
    EXPECT_EQ(model.statusLine(), "Ready. Hold ` to dictate.");

    // No way to press keys: said at once, without turning the icon to error.
    fakes.permissions->trusted = false;
    // Changing the fake's flag alone notifies nobody, so the controller is told to look again.
    state.refreshPermissions();
    EXPECT_EQ(model.statusLine(), "Synthetic keyboard input unavailable: text stays on the clipboard for Ctrl+V");
    EXPECT_EQ(model.iconState(), TrayIconState::idle);
    fakes.permissions->trusted = true;
    state.refreshPermissions();
    EXPECT_EQ(model.statusLine(), "Ready. Hold ` to dictate.");

    keys.press();
    keys.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.statusLine() == "The window didn't take the text."; }, kWaitMs));
    // The spy has watched since the start, so this also shows that neither the key conflict nor
    // the missing keyboard input posted a notice.
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.front().front().toString(), "The window didn't take the text.");
    keys.press();  // the next dictation starts afresh
    // The new recording replaces the paste failure at once.
    EXPECT_EQ(model.statusLine(), "Recording...");
    keys.release();
}

}  // namespace
}  // namespace vesperly
