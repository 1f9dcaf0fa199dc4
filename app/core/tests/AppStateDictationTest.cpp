// The dictation controller beyond a plain press and release: cancelling, the
// maximum length, silence, spacing between dictations, failed insertions, the
// user's settings and key.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <QSettings>
#include <functional>
#include <stdexcept>
#include <QSignalSpy>

#include "AppStateHarness.h"
#include "core/TextMetrics.h"

namespace vesperly::testing {
namespace {

using namespace std::chrono_literals;

// Runs each test against an empty log and empty stored settings, because several tests compare
// whole log lines or rely on default settings.
class AppStateDictationTest : public ::testing::Test {
protected:
    // Must run before a test creates its AppState: the settings live outside the object, so values
    // stored by an earlier test would otherwise be read back.
    void SetUp() override {
        clearLog();
        QSettings(AppState::kSettingsName, AppState::kSettingsName).clear();
    }
};

// Esc is tried in both phases in which it can cancel: first while recording, then while the worker
// is held inside the transcriber.
TEST_F(AppStateDictationTest, EscapeCancelsARecordingOrATranscriptionAndNothingIsPasted) {
    Harness h;
    Gate gate;
    // Holding the worker at the gate keeps the phase at transcribing until the test has pressed
    // Esc; without it the text could be pasted first.
    h.transcriber.transcribeBehaviour = [&](const tessarine::SampleBuffer&, std::stop_token stop) {
        gate.wait(stop);
        return QStringLiteral("Hello");
    };
    h.recorder.samples.assign(32000, 0.1f);
    AppState& state = h.createReady();
    const QString escape = HotkeyController::kCancelShortcutName;
    EXPECT_EQ(h.keys.shortcut(escape), std::nullopt) << "Esc is the user's while idle";

    h.keys.press();
    EXPECT_TRUE(h.keys.shortcut(escape).has_value()) << "Esc is taken while recording";
    h.keys.press(escape);
    EXPECT_EQ(state.phase(), Phase::idle());
    EXPECT_FALSE(h.recorder.running);
    // The user still lets go of the key after Esc. That release finds no recording, so the
    // transcriber must not be called.
    h.keys.release();
    EXPECT_EQ(h.transcriber.transcribeCalls, 0);
    // The shortcut is given back as soon as there is nothing left to cancel.
    EXPECT_EQ(h.keys.shortcut(escape), std::nullopt);

    h.keys.press();
    h.keys.release();
    ASSERT_EQ(state.phase(), Phase::transcribing());
    // The phase changes before the worker has necessarily reached the transcriber, so wait until
    // it stands at the gate; only then does Esc meet a running transcription.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    h.keys.press(escape);
    EXPECT_EQ(state.phase(), Phase::idle());
    gate.open();
    // A late result would arrive through the event loop. Running the loop for 100 ms gives it the
    // chance to be pasted, so that the empty list below means something.
    QTest::qWait(100);
    EXPECT_TRUE(h.paster.pasted.empty());
    EXPECT_EQ(loggedLines().filter(QStringLiteral("cancelled")),
              QStringList({"[INFO ] Recording cancelled", "[INFO ] Transcription cancelled"}));
}

// The recording reaches the transcriber while it is made, through a session
// that ends with the recording: finished with the whole recording when it is
// transcribed, cancelled when the recording is cancelled, too short or fails.
TEST_F(AppStateDictationTest, TheRecordingIsHandedToTheTranscriberWhileItIsMade) {
    Harness h;
    h.transcriber.transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) {
        return QStringLiteral("Hello");
    };
    AppState& state = h.createReady();
    // Half a second at 16 kHz; three blocks make 24000 samples, or 1.5 s.
    const std::vector<float> block(8000, 0.1f);

    h.keys.press();
    // The session exists from the key press on, before the first sample is captured.
    ASSERT_EQ(h.transcriber.startedSessions().size(), 1u);
    for (int i = 0; i < 3; ++i) h.recorder.capture(block);
    h.keys.release();
    ASSERT_TRUE(h.waitForPhase(Phase::idle()));
    EXPECT_EQ(h.transcriber.finishedSessions, 1);
    // The session received 3 × 8000 samples while recording, and finishing it was given the same
    // 24000 as the whole recording.
    EXPECT_EQ(h.transcriber.lastSessionAppended, 24000u);
    EXPECT_EQ(h.transcriber.lastSampleCount, 24000u);
    EXPECT_FALSE(h.transcriber.startedSessions()[0]->cancelled);
    EXPECT_FALSE(h.recorder.onSamples) << "the recorder still feeds a finished session";
    EXPECT_EQ(h.paster.pasted, std::vector<QString>{QStringLiteral("Hello")});

    struct Case {
        const char* name;
        std::size_t blocks;
        std::function<void()> end;
    };
    const QString escape = HotkeyController::kCancelShortcutName;
    // One block of 8000 samples counts as too short, while the three blocks used above were enough
    // to be transcribed. The failing case comes last because it leaves the phase at error.
    const Case cases[] = {
        {"cancelled", 3, [&] { h.keys.press(escape); }},
        {"too short", 1, [&] { h.keys.release(); }},
        {"failed", 3, [&] { h.recorder.failLater(std::make_exception_ptr(std::runtime_error("gone"))); }},
    };
    for (const Case& c : cases) {
        // Empties the recorder between cases, so that the too short case is not lengthened by
        // samples of an earlier one.
        h.recorder.samples.clear();
        h.keys.press();
        ASSERT_EQ(state.phase(), Phase::recording()) << c.name;
        // Each press starts a session of its own, so the newest one belongs to this case.
        const std::shared_ptr<FakeSession> session = h.transcriber.startedSessions().back();
        for (std::size_t i = 0; i < c.blocks; ++i) h.recorder.capture(block);
        c.end();
        // By now the recording has ended in every case, for "too short" through a first release,
        // so this release must change nothing.
        h.keys.release();
        // The session may be cancelled a little after the recording ends, hence the polling
        // instead of a direct check.
        EXPECT_TRUE(eventually([&] { return session->cancelled.load(); })) << c.name;
        EXPECT_EQ(session->appended, c.blocks * block.size()) << c.name;
        EXPECT_FALSE(h.recorder.onSamples) << c.name;
        h.recorder.capture(block);  // after the end: goes nowhere
        EXPECT_EQ(session->appended, c.blocks * block.size()) << c.name;
        // A failure stays on screen until the next press; the others end idle.
        if (state.phase().kind() != TranscriptionPhase::Kind::error) {
            ASSERT_TRUE(h.waitForPhase(Phase::idle())) << c.name;
        }
    }
    // Both counts still come from the one dictation at the top: none of the three cases was
    // transcribed. The fake counts a finished session as a transcription too.
    EXPECT_EQ(h.transcriber.finishedSessions, 1);
    EXPECT_EQ(h.transcriber.transcribeCalls, 1);
}

// A transcriber that offers no session gets the finished recording alone.
TEST_F(AppStateDictationTest, WithoutASessionTheFinishedRecordingIsTranscribed) {
    Harness h;
    h.transcriber.offerSessions = false;
    h.recorder.samples.assign(32000, 0.1f);
    h.createReady();
    ASSERT_TRUE(h.dictate());
    // One transcription with no finished session shows that the recording went through
    // transcribe() and not through finishSession().
    EXPECT_EQ(h.transcriber.transcribeCalls, 1);
    EXPECT_EQ(h.transcriber.finishedSessions, 0);
    EXPECT_EQ(h.transcriber.lastSampleCount, 32000u);
}

// The limit itself ends the recording here, with the key still held down, and the captured audio
// is used rather than thrown away.
TEST_F(AppStateDictationTest, ARecordingStopsAtItsMaximumLengthAndIsTranscribed) {
    Harness h;
    h.recorder.samples.assign(16000, 0.1f);
    h.transcriber.transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) { return QStringLiteral("Done"); };
    AppState& state = h.createReady();
    EXPECT_EQ(state.maxRecordingSeconds(), 300);
    // Zero is raised to 1, which also keeps the wait for the real time limit down to about a
    // second.
    state.setMaxRecordingSeconds(0);
    EXPECT_EQ(state.maxRecordingSeconds(), 1) << "held to the smallest limit";
    QSignalSpy notices(&state, &AppState::noticePosted);

    h.keys.press();  // and the release never comes
    ASSERT_EQ(state.phase(), Phase::recording());
    ASSERT_TRUE(eventually([&] { return !h.paster.pasted.empty(); }));
    EXPECT_EQ(h.paster.pasted, std::vector<QString>{"Done"});
    EXPECT_TRUE(loggedLines().contains("[INFO ] Recording reached its maximum length of 1 s — stopping"));
    ASSERT_EQ(notices.count(), 1);
    // The notice uses the singular for a limit of 1, while the log line keeps the short form "1
    // s".
    EXPECT_EQ(notices.front().front().toString(), QStringLiteral("Recording stopped after 1 second"));
    h.keys.release();  // late: changes nothing
    EXPECT_EQ(h.transcriber.transcribeCalls, 1);
}

// The transcriber's answer, not an empty text, is what marks the recording as silent; the user
// gets a notice and the paster is left alone.
TEST_F(AppStateDictationTest, ARecordingWithoutSpeechPastesNothingAndSaysSo) {
    Harness h;
    h.recorder.samples.assign(32000, 0.f);
    h.transcriber.transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) {
        return TranscriptionResult::noSpeech();
    };
    AppState& state = h.createReady();
    QSignalSpy notices(&state, &AppState::noticePosted);
    ASSERT_TRUE(h.dictate());
    EXPECT_TRUE(h.paster.pasted.empty());
    // The whole log is compared, so any additional line written during the dictation fails the
    // test.
    EXPECT_EQ(loggedLines(), QStringList({"[INFO ] stopAndTranscribe: captured 32000 samples",
                                          "[INFO ] No speech detected"}));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.front().front().toString(), QStringLiteral("No speech detected"));
}

// Two dictations are made per case, and only the second can gain a leading space. It needs a first
// text that was really inserted, the same known window, the setting switched on and a text that
// does not open with punctuation.
TEST_F(AppStateDictationTest, AContinuationIntoTheSameWindowStartsWithASpace) {
    struct Case {
        const char* name;
        QString second;
        std::optional<quint64> secondWindow;
        bool spacing;
        bool firstFailed;
        QString expected;
    };
    // The first row is the only one that gets the space: "It is dark." and "Please send it." both
    // go to window 7, so the second is pasted as " Please send it.". Every other row changes one
    // condition and expects the text unaltered.
    const std::vector<Case> cases = {
        {"same window", "Please send it.", 7, true, false, " Please send it."},
        {"another window", "Please send it.", 8, true, false, "Please send it."},
        {"window unknown", "Please send it.", std::nullopt, true, false, "Please send it."},
        {"setting off", "Please send it.", 7, false, false, "Please send it."},
        {"punctuation", ", and more.", 7, true, false, ", and more."},
        {"first one not inserted", "Please send it.", 7, true, true, "Please send it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        QString next = QStringLiteral("It is dark.");
        // `next` is captured by reference, so assigning it between the dictations changes what the
        // transcriber returns for the second one.
        h.transcriber.transcribeBehaviour = [&](const tessarine::SampleBuffer&, std::stop_token) { return next; };
        h.recorder.samples.assign(16000, 0.1f);
        AppState& state = h.createReady();
        // Set in every case, also when it is true: SetUp clears the stored settings once per test,
        // not once per row, so the "setting off" row would otherwise carry over to the rows after
        // it.
        state.setSpaceBetweenDictations(c.spacing);
        h.paster.window = 7;
        if (c.firstFailed) h.paster.nextOutcome = InsertionOutcome::failure(QStringLiteral("not taken"));
        ASSERT_TRUE(h.dictate());
        // The paste may follow the return to idle. Waiting for it makes sure that the first
        // dictation has used its own outcome, text and window before they are replaced below.
        ASSERT_TRUE(eventually([&] { return h.paster.pasted.size() == 1; }));
        h.paster.nextOutcome = InsertionOutcome::success();
        next = c.second;
        h.paster.window = c.secondWindow;
        ASSERT_TRUE(h.dictate());
        ASSERT_TRUE(eventually([&] { return h.paster.pasted.size() == 2; }));
        EXPECT_EQ(h.paster.pasted.back(), c.expected);
        // The length is that of the transcript without the added space: 15 for "Please send it.",
        // although 16 characters are pasted in the first row.
        EXPECT_EQ(state.lastTranscriptLength(), userPerceivedLength(c.second));
    }
}

// The failure is reported twice, as a notice posted once and as a property that stays until the
// next press.
TEST_F(AppStateDictationTest, AFailedInsertionIsShownUntilTheNextRecording) {
    Harness h;
    h.recorder.samples.assign(16000, 0.1f);
    h.transcriber.transcribeBehaviour = [](const tessarine::SampleBuffer&, std::stop_token) { return QStringLiteral("Hi"); };
    h.paster.nextOutcome = InsertionOutcome::failure(QStringLiteral("Paste failed: the text is on the clipboard"));
    AppState& state = h.createReady();
    QSignalSpy notices(&state, &AppState::noticePosted);
    ASSERT_TRUE(h.dictate());
    // The outcome of the insertion can arrive after the phase is idle again, so the property is
    // polled.
    ASSERT_TRUE(eventually([&] { return !state.insertionProblem().isEmpty(); }));
    EXPECT_EQ(state.insertionProblem(), QStringLiteral("Paste failed: the text is on the clipboard"));
    EXPECT_EQ(notices.count(), 1);

    h.keys.press();
    EXPECT_TRUE(state.insertionProblem().isEmpty());
    // Ends the recording that was started only to clear the message.
    h.keys.release();
}

// The first harness lives in its own scope, so its AppState is gone before a second one is
// created; what the second one shows can only come from the stored settings.
TEST_F(AppStateDictationTest, SettingsAreStoredAppliedToThePasterAndReadBack) {
    {
        Harness h;
        AppState& state = h.create();
        // No setter has been called yet: creating the state already hands the paster the default
        // options.
        EXPECT_EQ(h.paster.options.mode, InsertionMode::paste);
        EXPECT_TRUE(h.paster.options.restoreClipboard);
        EXPECT_EQ(h.paster.options.terminalClasses, DictationSettings::defaultTerminalClasses());
        state.setInsertionMode(InsertionMode::type);
        state.setRestoreClipboard(false);
        // Four entries become two. Surrounding spaces are trimmed, the empty entry is dropped, and
        // "MyTerm" is a duplicate of "myterm" because case is ignored; the first spelling and the
        // order are kept.
        state.setTerminalClasses({QStringLiteral(" myterm "), QStringLiteral(""), QStringLiteral("MyTerm"), QStringLiteral("xterm")});
        state.setRecordingMode(RecordingMode::toggle);
        state.setSpaceBetweenDictations(false);
        state.setMaxRecordingSeconds(90);
        EXPECT_EQ(h.paster.options,
                  (InsertionOptions{InsertionMode::type, false, {QStringLiteral("myterm"), QStringLiteral("xterm")}}));
    }
    Harness h;
    AppState& state = h.create();
    EXPECT_EQ(state.insertionMode(), InsertionMode::type);
    EXPECT_FALSE(state.restoreClipboard());
    EXPECT_EQ(state.recordingMode(), RecordingMode::toggle);
    EXPECT_FALSE(state.spaceBetweenDictations());
    EXPECT_EQ(state.maxRecordingSeconds(), 90);
    // The stored mode reaches the paster at creation, without a setter being called in this run.
    EXPECT_EQ(h.paster.options.mode, InsertionMode::type);

    // Toggle mode, as stored: one press starts, the next one stops.
    h.recorder.samples.assign(16000, 0.1f);
    // create() leaves the model unloaded, and a press is expected to start a recording only once
    // the model is ready.
    state.loadModelIfNeeded();
    ASSERT_TRUE(eventually([&] { return state.modelStatus() == ModelStatus::ready(); }));
    h.keys.press();
    h.keys.release();
    // In toggle mode the release is ignored; with the key held to talk it would have ended the
    // recording here.
    EXPECT_EQ(state.phase(), Phase::recording());
    h.keys.press();
    EXPECT_EQ(state.phase(), Phase::transcribing());
}

// Values still at their defaults must stay out of the store, since a written default would be
// frozen and hide a later change of the built-in one.
TEST_F(AppStateDictationTest, OnlyWhatTheUserChangedIsStored) {
    Harness h;
    AppState& state = h.create();
    state.setInsertionMode(InsertionMode::shiftInsert);
    // A second QSettings with the same names sees the change at once, because Qt shares the data
    // between such objects within a process.
    const QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
    EXPECT_EQ(settings.value(DictationSettings::kInsertionModeKey).toString(), QStringLiteral("shiftInsert"));
    // The terminal list the user never touched follows the built-in one of later versions.
    EXPECT_FALSE(settings.contains(DictationSettings::kTerminalClassesKey));
    EXPECT_FALSE(settings.contains(DictationSettings::kRestoreClipboardKey));
}

// Follows the key from its default through a picked one and a conflict back to the default,
// checking the name, the problem text and the change signal on the way.
TEST_F(AppStateDictationTest, TheKeyIsPickedShownAndItsConflictsReported) {
    Harness h;
    AppState& state = h.create();
    QSignalSpy keyChanges(&state, &AppState::keyChanged);
    EXPECT_EQ(state.keyName(), QStringLiteral("`"));
    EXPECT_TRUE(state.keyIsDefault());
    EXPECT_TRUE(state.keyProblem().isEmpty());

    state.pickKey();
    EXPECT_TRUE(state.pickingKey());
    // KEY_F8 is code 66 in the Linux input headers, which is where the displayed name "key 66"
    // comes from.
    h.keys.choose(KeyShortcut{KEY_F8, Qt::NoModifier});
    EXPECT_FALSE(state.pickingKey());
    EXPECT_EQ(state.keyName(), QStringLiteral("key 66"));
    EXPECT_FALSE(state.keyIsDefault());
    EXPECT_TRUE(loggedLines().contains("[INFO ] Shortcut: push-to-talk key is now key 66"));

    // A conflict on this one shortcut name is enough to report a problem, and the text disappears
    // once the state is active again.
    h.keys.changeState(HotkeyController::kIsoShortcutName, ShortcutState::taken);
    EXPECT_EQ(state.keyProblem(), QStringLiteral("key 66 is in use by another application"));
    h.keys.changeState(HotkeyController::kIsoShortcutName, ShortcutState::active);
    EXPECT_TRUE(state.keyProblem().isEmpty());
    // Only a lower bound, so additional change signals do not fail the test.
    EXPECT_GE(keyChanges.count(), 4);

    state.resetKey();
    EXPECT_TRUE(state.keyIsDefault());
    // Checks the key that is actually registered, not just the flag, and does so under the other
    // shortcut name than the one used for the conflict.
    EXPECT_EQ(h.keys.shortcut(HotkeyController::kAnsiShortcutName), HotkeyController::defaultKey());
}

}  // namespace
}  // namespace vesperly::testing
