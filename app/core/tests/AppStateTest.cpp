/*
 * Drives the dictation controller through fakes for the recorder, transcriber, paster,
 * permissions, login item and model store, and checks what it publishes and logs. A typical test
 * sets up the fakes first, builds the controller through Harness, then plays key presses and
 * releases and compares the phase, the log lines and the fakes' call counts. Preparation and
 * transcription run on a worker thread and their results reach the controller through the event
 * loop, so such results are awaited with eventually() or processEvents(), while plain assertions
 * straight after a call pin down what must happen at once. The log and the stored settings outlive
 * a single controller, so the fixture clears both before each test.
 */
#include "core/AppState.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <stdexcept>
#include <thread>

#include "AppStateHarness.h"
#include "FakeCollaborators.h"
#include "LogLines.h"
#include "MicrophoneStatusPrinter.h"
#include "core/RecorderError.h"
#include "core/TranscriberError.h"
#include "store/HuggingFaceDownloadError.h"

namespace vesperly::testing {
namespace {

using tessarine::DownloadUtils::DownloadPhase;
using tessarine::DownloadUtils::DownloadProgress;

// Builds the line the controller logs for a start request. The three texts go into one arg() call,
// which substitutes them in a single pass, so a percent sequence inside a status or error text is
// not taken for a placeholder. The space in "[INFO ]" pads it to the width of "[ERROR]" and is
// part of the comparison.
QString startLine(const QString& phase, const QString& status, bool mic) {
    return QStringLiteral("[INFO ] startRecording: phase=%1 modelStatus=%2 mic=%3")
        .arg(phase, status, mic ? QStringLiteral("true") : QStringLiteral("false"));
}

class AppStateTest : public ::testing::Test {
protected:
    // Runs once per test, not once per loop iteration. Tests that build several controllers in a
    // loop and compare the whole log must clear it again themselves, or rely on lines logged
    // earlier being dropped by createReady() or dictate().
    void SetUp() override {
        clearLog();
        // Settings persist beyond the object that wrote them. Without this, the dev mode stored by
        // one test would be read by the controllers of later tests, and a press there would wait
        // for the hold threshold instead of recording at once.
        QSettings(AppState::kSettingsName, AppState::kSettingsName).clear();
    }
};

// --- construction ---------------------------------------------------------

TEST_F(AppStateTest, CreationReadsSettingsLoginItemAndPermissions) {
    // Has to be stored before the controller is built, because the value is expected straight
    // after construction.
    QSettings(AppState::kSettingsName, AppState::kSettingsName).setValue(AppState::kDevModeKey, true);
    Harness h;
    h.loginItem.enabled = true;
    h.permissions.trusted = false;
    // Built by hand instead of with create(), which waits for the first microphone read. That wait
    // would hide the moment checked below, when the controller exists but micGranted() is still
    // false.
    h.state = std::make_unique<AppState>(std::move(h.fakes.bundle));
    AppState& state = *h.state;

    EXPECT_TRUE(state.devModeEnabled());
    EXPECT_TRUE(state.launchAtLogin());
    EXPECT_FALSE(state.accessibilityGranted());
    // An untrusted process is nudged once, during construction. The next test is the counterpart:
    // with trust already given the count stays 0.
    EXPECT_EQ(h.permissions.nudges, 1);
    EXPECT_EQ(state.phase(), Phase::idle());
    EXPECT_EQ(state.modelStatus(), ModelStatus::notLoaded());
    EXPECT_EQ(h.transcriber.prepareCalls, 0) << "the model loads only when asked";
    // The microphone status is read now but published on a later turn.
    EXPECT_FALSE(state.micGranted());
    // eventually() runs the event loop while it waits, which lets the queued microphone result
    // land.
    EXPECT_TRUE(eventually([&] { return state.micGranted(); }));
    EXPECT_TRUE(h.keys.shortcut(HotkeyController::kIsoShortcutName).has_value());
    EXPECT_TRUE(h.keys.shortcut(HotkeyController::kAnsiShortcutName).has_value());
}

TEST_F(AppStateTest, TrustedProcessIsNotNudgedAndAbsentSettingMeansNoDevMode) {
    Harness h;
    AppState& state = h.create();
    EXPECT_FALSE(state.devModeEnabled());
    EXPECT_TRUE(state.accessibilityGranted());
    EXPECT_EQ(h.permissions.nudges, 0);
}

// A bundle with an empty slot must be rejected by the constructor itself, so a null collaborator
// is found at start-up and not at the first paste.
TEST_F(AppStateTest, MissingCollaboratorIsRefused) {
    Fakes fakes;
    fakes.bundle.paster.reset();
    EXPECT_THROW(AppState state(std::move(fakes.bundle)), std::invalid_argument);
}

// --- starting a recording ---------------------------------------------------

TEST_F(AppStateTest, PressBeforeTheModelIsReadyLogsBothLinesAndStaysIdle) {
    // Each status is paired with the form it takes in the log. The loading form carries both the
    // fraction and the label, so 0.4 with "(2/5 files)" appears as fraction: 0.4 followed by the
    // quoted label.
    const std::vector<std::pair<ModelStatus, QString>> cases = {
        {ModelStatus::notLoaded(), "notLoaded"},
        {ModelStatus::loading(0.4, QStringLiteral("Downloading model… (2/5 files)")),
         QStringLiteral("loading(fraction: 0.4, label: \"Downloading model… (2/5 files)\")")},
        {ModelStatus::failed(QStringLiteral("No space left on device")),
         QStringLiteral("failed(\"No space left on device\")")},
    };
    for (const auto& [status, form] : cases) {
        SCOPED_TRACE(form.toStdString());
        clearLog();
        Harness h;
        AppState& state = h.create();
        // Sets the status directly, without running a preparation, so that a state such as loading
        // at 0.4 holds still while the key is pressed.
        state.setModelStatus(status);
        QSignalSpy phaseWrites(&state, &AppState::phaseChanged);

        h.keys.press();

        // The request is logged first and the refusal second. The microphone is reported as true,
        // which shows that the model alone blocks the start.
        EXPECT_EQ(loggedLines(), QStringList({startLine("idle", form, true),
                                              "[ERROR] startRecording blocked: model not ready"}));
        EXPECT_EQ(state.phase(), Phase::idle());
        // Comparing the phase is not enough here: a switch to another phase and back would also
        // end at idle. The spy shows that the property was not written at all.
        EXPECT_EQ(phaseWrites.count(), 0);
        EXPECT_EQ(h.recorder.startCalls, 0);
    }
}

// A second press must not restart the recorder or disturb a running transcription. It still logs
// its request line, and the missing error line tells this case apart from a press blocked by the
// model.
TEST_F(AppStateTest, PressWhileRecordingOrTranscribingLogsOnlyTheRequest) {
    Harness h;
    Gate gate;
    h.transcriber.transcribeBehaviour = [&](const tessarine::SampleBuffer&, std::stop_token stop) {
        // Holds the worker inside the transcription until the gate opens or a stop is requested,
        // so the transcribing phase lasts long enough to press the key in it.
        gate.wait(stop);
        return QString();
    };
    // 16000 samples is the shortest recording that is transcribed. With fewer, the release would
    // go straight to idle and the transcribing half of this test could not be reached.
    h.recorder.samples.assign(16000, 0.f);
    AppState& state = h.createReady();

    h.keys.press();
    ASSERT_EQ(state.phase(), Phase::recording());
    clearLog();
    h.keys.press();
    EXPECT_EQ(loggedLines(), QStringList({startLine("recording", "ready", true)}));
    EXPECT_EQ(state.phase(), Phase::recording());
    EXPECT_EQ(h.recorder.startCalls, 1);

    h.keys.release();
    // Checked without running the event loop: the release itself must switch the phase, before the
    // worker has delivered anything.
    ASSERT_EQ(state.phase(), Phase::transcribing());
    clearLog();
    h.keys.press();
    EXPECT_EQ(loggedLines(), QStringList({startLine("transcribing", "ready", true)}));
    EXPECT_EQ(state.phase(), Phase::transcribing());
    EXPECT_EQ(h.recorder.startCalls, 1);

    gate.open();
    EXPECT_TRUE(h.waitForPhase(Phase::idle()));
}

// The fixture has no recording to stop, so the release must leave no trace: no log line, no phase
// write and no call to the recorder.
TEST_F(AppStateTest, ReleaseWhileIdleDoesNothing) {
    Harness h;
    AppState& state = h.createReady();
    QSignalSpy phaseWrites(&state, &AppState::phaseChanged);

    h.keys.release();

    EXPECT_TRUE(loggedLines().isEmpty());
    EXPECT_EQ(phaseWrites.count(), 0);
    EXPECT_EQ(h.recorder.stopCalls, 0);
}

TEST_F(AppStateTest, MissingMicrophoneShowsAnErrorThatGrantingClears) {
    Harness h;
    h.permissions.microphone = MicrophoneStatus::denied();
    // The model is ready, so the microphone is the one thing that can block the press. create()
    // still returns with access denied because the first microphone read notifies whatever its
    // answer is.
    AppState& state = h.createReady();
    const Phase micError = Phase::error(QStringLiteral("Microphone permission required"));

    h.keys.press();
    EXPECT_EQ(state.phase(), micError);
    // The missing microphone shows as mic=false in the request line and as an error phase. Unlike
    // a model that is not ready, it adds no error line to the log.
    EXPECT_EQ(loggedLines(), QStringList({startLine("idle", "ready", false)}));
    EXPECT_EQ(h.recorder.startCalls, 0);

    h.keys.release();  // a release does not leave the error
    EXPECT_EQ(state.phase(), micError);

    state.requestMicrophone();
    ASSERT_EQ(h.permissions.pendingMicRequests.size(), 1u);
    // The fake keeps the completion callback instead of answering, so the test decides when the
    // user's answer arrives and can look at the state just before it is applied.
    h.permissions.pendingMicRequests.front()(MicrophoneStatus::available("USB Microphone"));
    EXPECT_FALSE(state.micGranted()) << "the answer is applied on a later turn";
    EXPECT_TRUE(eventually([&] { return state.micGranted(); }));
    // Not awaited separately: once the grant is visible, the error it caused must be gone too.
    EXPECT_EQ(state.phase(), Phase::idle());

    h.keys.press();
    EXPECT_EQ(state.phase(), Phase::recording());
}

// The log names the error's case while the user sees its description. An engineStart("Timeout")
// with a detail text is logged as engineStart("Timeout") but shown as "the audio server did not
// answer within 2 s". Without a detail the description is a generic text with a number, 0 for
// engineStart and 1 for converterSetup. A system error uses its message in both places.
TEST_F(AppStateTest, RecorderFailureIsLoggedByCaseAndShownByDescription) {
    const std::vector<std::tuple<std::exception_ptr, QString, QString>> cases = {
        {std::make_exception_ptr(RecorderError::engineStart("Connection refused")),
         "engineStart(\"Connection refused\")",
         "The operation couldn't be completed. (Vesperly.RecorderError error 0.)"},
        {std::make_exception_ptr(RecorderError::converterSetup()), "converterSetup",
         "The operation couldn't be completed. (Vesperly.RecorderError error 1.)"},
        {std::make_exception_ptr(RecorderError::engineStart("Timeout", "the audio server did not answer within 2 s")),
         "engineStart(\"Timeout\")", "the audio server did not answer within 2 s"},
        {std::make_exception_ptr(tessarine::SystemError("PulseAudio", 6, "No such entity")), "No such entity",
         "No such entity"},
    };
    for (const auto& [failure, form, description] : cases) {
        SCOPED_TRACE(form.toStdString());
        Harness h;
        // Set before the press, since the recorder fails inside the start call. The error phase is
        // then expected as soon as press() returns.
        h.recorder.startFailure = failure;
        AppState& state = h.createReady();
        const Phase expected = Phase::error("Recording failed: " + description);

        h.keys.press();
        EXPECT_EQ(state.phase(), expected);
        EXPECT_EQ(loggedLines(), QStringList({startLine("idle", "ready", true), "[ERROR] Recording failed: " + form}));

        // Letting go of the key must not wipe the message. It stays until another press, so the
        // user has time to read it.
        h.keys.release();
        EXPECT_EQ(state.phase(), expected);

        // The next press starts over: with the device back, it records.
        h.recorder.startFailure = nullptr;
        clearLog();
        h.keys.press();
        EXPECT_EQ(state.phase(), Phase::recording());
        // The request line shows the phase as it was when the key went down. That is still the old
        // error, not idle, although the press goes on to record.
        EXPECT_EQ(loggedLines(), QStringList({startLine(expected.toString(), "ready", true)}));
    }
}

// The recorder only finds out later that capture cannot get going (it never
// waits on the audio server): the recording ends with the reason in plain words.
TEST_F(AppStateTest, ALaterRecorderFailureEndsTheRecordingWithItsReason) {
    Harness h;
    AppState& state = h.createReady();
    h.keys.press();
    ASSERT_EQ(state.phase(), Phase::recording());
    // The controller must have installed its failure handler by now, or the late failure below
    // would have nowhere to go.
    ASSERT_TRUE(h.recorder.onFailure);
    clearLog();

    h.recorder.failLater(
        std::make_exception_ptr(RecorderError::engineStart("Timeout", "the audio server did not answer within 2 s")));
    const Phase failed = Phase::error("Recording failed: the audio server did not answer within 2 s");
    EXPECT_EQ(state.phase(), failed);
    EXPECT_EQ(loggedLines(), QStringList({"[ERROR] Recording failed: engineStart(\"Timeout\")"}));
    // The value is taken once and compared after three timer intervals. A timer left running would
    // have ticked in that time and moved it.
    const double elapsed = state.recordingElapsed();
    QTest::qWait(3 * static_cast<int>(AppState::kElapsedInterval.count()));
    EXPECT_EQ(state.recordingElapsed(), elapsed) << "the elapsed-time timer stopped with the recording";

    h.keys.release();
    EXPECT_EQ(state.phase(), failed);
    // The failed recording is dropped: the release that follows finds the error phase, so nothing
    // is handed to the transcriber.
    EXPECT_EQ(h.transcriber.transcribeCalls, 0);
    h.keys.press();
    EXPECT_EQ(state.phase(), Phase::recording()) << "the next press tries again";
}

// A press without a usable microphone says why; the message follows the
// microphone while it shows, and goes once the microphone is there, without
// waiting for the permission poll.
TEST_F(AppStateTest, AMissingMicrophoneIsNamedByItsCauseAndFollowsIt) {
    // The message depends on the cause and not on the name. A monitor source such as "Monitor of
    // Speakers" gives the same "No microphone found" as no input at all, while microphoneName()
    // still reports it. Denied and unknown share one text.
    const std::vector<std::pair<MicrophoneStatus, QString>> cases = {
        {MicrophoneStatus::noMicrophone(), "No microphone found"},
        {MicrophoneStatus::noMicrophone("Monitor of Speakers"), "No microphone found"},
        {MicrophoneStatus::noServer(), "Audio server not running"},
        {MicrophoneStatus::notAnswering(), "Audio server not answering"},
        {MicrophoneStatus::denied(), "Microphone permission required"},
        {MicrophoneStatus::unknown(), "Microphone permission required"},
    };
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(message.toStdString());
        Harness h;
        h.permissions.microphone = status;
        AppState& state = h.createReady();
        EXPECT_EQ(state.microphoneName(), status.inputName());
        h.keys.press();
        EXPECT_EQ(state.phase(), Phase::error(message));
        EXPECT_EQ(h.recorder.startCalls, 0);
    }

    Harness h;
    h.permissions.microphone = MicrophoneStatus::noMicrophone();
    AppState& state = h.createReady();
    h.keys.press();
    // Each change arrives on the next turn of the event loop, not with the poll.
    h.permissions.changeMicrophone(MicrophoneStatus::noServer());
    // One pass over the queued events, not eventually(). A wait of up to kWaitMs could let the
    // permission poll deliver the change and hide a missing change notification.
    QCoreApplication::processEvents();
    EXPECT_EQ(state.phase(), Phase::error("Audio server not running"));
    EXPECT_EQ(state.microphoneProblem(), QStringLiteral("Audio server not running"));

    h.permissions.changeMicrophone(MicrophoneStatus::available("USB Microphone"));
    QCoreApplication::processEvents();
    EXPECT_EQ(state.phase(), Phase::idle());
    EXPECT_EQ(state.microphoneName(), QStringLiteral("USB Microphone"));
    EXPECT_TRUE(state.microphoneProblem().isEmpty());

    // Another error is not the microphone's to clear.
    h.recorder.startFailure = std::make_exception_ptr(RecorderError::converterSetup("odd format"));
    h.keys.press();
    // The microphone clears the errors it caused and leaves others alone. This change arrives
    // while a recorder failure is showing, so that failure must still be there afterwards.
    h.permissions.changeMicrophone(MicrophoneStatus::available("Other Microphone"));
    QCoreApplication::processEvents();
    EXPECT_EQ(state.phase(), Phase::error("Recording failed: odd format"));
}

TEST_F(AppStateTest, KeyNameIsTheShortcutFacilitysNameForTheBoundKey) {
    Harness h;
    h.keys.boundKeyName = QStringLiteral("F9");
    AppState& state = h.create();
    EXPECT_EQ(state.keyName(), QStringLiteral("F9"));
}

// The backend lines are computed again when the shortcut facility reports a state change, and
// announced when the result differs from the lines already published.
TEST_F(AppStateTest, BackendLinesFollowWhatTheDevicesUseNow) {
    Harness h;
    QString shortcut = QStringLiteral("desktop portal");
    h.fakes.bundle.backends = {DisplaySession::wayland, shortcut, QStringLiteral("none"), QStringLiteral("data control")};
    // Captures the local text by reference, so assigning to shortcut later changes what the
    // controller reads next, while the initial value in backends stays as it was set.
    h.fakes.bundle.currentBackends = [&] {
        return SessionBackends{DisplaySession::wayland, shortcut, QStringLiteral("none"), QStringLiteral("data control")};
    };
    AppState& state = h.create();
    QSignalSpy changes(&state, &AppState::sessionBackendsChanged);
    EXPECT_EQ(state.sessionBackends().value(1), QStringLiteral("Shortcut: desktop portal"));

    // The desktop refused its shortcut; the facility says its state changed.
    shortcut = QStringLiteral("control command");
    h.keys.changeState(HotkeyController::kIsoShortcutName, ShortcutState::active);
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(state.sessionBackends().value(1), QStringLiteral("Shortcut: control command"));
    // The facility reports again but the text behind the lines is the same, so the count must stay
    // at 1.
    h.keys.changeState(HotkeyController::kIsoShortcutName, ShortcutState::active);
    EXPECT_EQ(changes.size(), 1) << "unchanged lines are not announced again";
}

TEST_F(AppStateTest, ElapsedTimeAdvancesWhileRecordingAndStaysAfterTheStop) {
    Harness h;
    AppState& state = h.createReady();
    h.keys.press();
    // Zero is certain here because the event loop has not run since the press, so no timer tick
    // can have been handled.
    EXPECT_EQ(state.recordingElapsed(), 0.0);
    ASSERT_TRUE(eventually([&] { return state.recordingElapsed() > 0; }));

    h.keys.release();
    // The release keeps the last elapsed value instead of resetting it. The wait of three
    // intervals then shows that nothing moves it any more.
    const double atStop = state.recordingElapsed();
    QTest::qWait(3 * static_cast<int>(AppState::kElapsedInterval.count()));
    EXPECT_EQ(state.recordingElapsed(), atStop);
}

TEST_F(AppStateTest, LevelsReachThePropertyOnALaterTurn) {
    Harness h;
    AppState& state = h.create();
    ASSERT_TRUE(h.recorder.onLevel);
    // Calls the handler the way a recorder would. The property must still read 0 on return, since
    // the level is passed on through the event loop, and the exact comparison below works because
    // the value travels unchanged.
    h.recorder.onLevel(0.6f);
    EXPECT_EQ(state.audioLevel(), 0.f);
    EXPECT_TRUE(eventually([&] { return state.audioLevel() == 0.6f; }));
}

// --- stopping and transcribing ----------------------------------------------

TEST_F(AppStateTest, OnlyRecordingsOfAtLeastOneSecondAreTranscribed) {
    struct Case {
        std::size_t samples;
        bool transcribed;
    };
    for (const Case& c : {Case{0, false}, Case{15999, false}, Case{16000, true}}) {
        SCOPED_TRACE(c.samples);
        Harness h;
        h.recorder.samples.assign(c.samples, 0.25f);
        AppState& state = h.createReady();
        h.keys.press();
        clearLog();
        // Attached after the press, so the write of the recording phase is not collected. A long
        // recording then writes transcribing and idle, and a short one writes idle alone without
        // passing through transcribing.
        Writes<Phase> phases(state, &AppState::phaseChanged, &AppState::phase);

        h.keys.release();
        ASSERT_TRUE(h.waitForPhase(Phase::idle()));

        const QString captured = QStringLiteral("[INFO ] stopAndTranscribe: captured %1 samples").arg(c.samples);
        if (c.transcribed) {
            EXPECT_EQ(phases.values, (std::vector<Phase>{Phase::transcribing(), Phase::idle()}));
            EXPECT_EQ(h.transcriber.transcribeCalls, 1);
            EXPECT_EQ(h.transcriber.lastSampleCount, c.samples);
            // The transcription must not run on the main thread, where it would block the user
            // interface while it works.
            EXPECT_TRUE(h.transcriber.onWorkerThread);
            EXPECT_EQ(loggedLines(), QStringList({captured, "[INFO ] Empty transcript — nothing to paste"}));
        } else {
            EXPECT_EQ(phases.values, (std::vector<Phase>{Phase::idle()}));
            EXPECT_EQ(h.transcriber.transcribeCalls, 0);
            EXPECT_EQ(loggedLines(),
                      QStringList({captured, QStringLiteral("[INFO ] Audio too short (%1 samples) — ignoring silently")
                                                 .arg(c.samples)}));
        }
        EXPECT_TRUE(h.paster.pasted.empty());
    }
}

// The transcript is trimmed of Unicode white space, counted in characters as a reader sees them,
// and pasted unless nothing is left. "Gru" with a combining diaeresis plus "ße" is six UTF-16
// units but counts 5. A thumb with its skin tone is four units but one character, so with " ok" it
// counts 4. U+200B is not white space, so it stays and is counted: 1 + 6 + 1 = 8.
TEST_F(AppStateTest, TranscriptIsTrimmedCountedAndPasted) {
    struct Case {
        QString recognised;
        QString pasted;  // empty: nothing pasted
        int length;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("  \n\t \r\n"), {}, 0},
        {QStringLiteral("\u0085\u00A0\u2028\u2029\u3000"), {}, 0},
        {QStringLiteral("  Hello world.\n"), QStringLiteral("Hello world."), 12},
        {QStringLiteral("\u3000Gru\u0308\u00DFe\u2028"), QStringLiteral("Gru\u0308\u00DFe"), 5},
        {QStringLiteral("\U0001F44D\U0001F3FD ok\n"), QStringLiteral("\U0001F44D\U0001F3FD ok"), 4},
        {QStringLiteral("\u200BSpaced\u200B"), QStringLiteral("\u200BSpaced\u200B"), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recognised.toStdString());
        Harness h;
        h.transcriber.transcribeBehaviour = [&](const tessarine::SampleBuffer&, std::stop_token) {
            return c.recognised;
        };
        h.recorder.samples.assign(16000, 0.f);
        AppState& state = h.createReady();
        QSignalSpy lengthWrites(&state, &AppState::lastTranscriptLengthChanged);
        ASSERT_TRUE(h.dictate());

        EXPECT_EQ(state.lastTranscriptLength(), c.length);
        // The length is written once even for an empty transcript, where it is 0. A failed
        // transcription, by contrast, does not write it.
        EXPECT_EQ(lengthWrites.count(), 1);
        QStringList expectedLines = {"[INFO ] stopAndTranscribe: captured 16000 samples"};
        if (c.pasted.isEmpty()) {
            EXPECT_TRUE(h.paster.pasted.empty());
            expectedLines << "[INFO ] Empty transcript — nothing to paste";
        } else {
            EXPECT_EQ(h.paster.pasted, std::vector<QString>{c.pasted});
        }
        // dictate() cleared the log between press and release, so the request line is absent here.
        // A successful paste adds no line after the capture line.
        EXPECT_EQ(loggedLines(), expectedLines);
    }
}

// A failed transcription returns to idle and is reported in the log alone, unlike a failed
// recording, which shows an error phase. The last transcript length keeps its earlier value
// because it is not written.
TEST_F(AppStateTest, TranscriptionFailureIsLoggedAndNothingIsPasted) {
    const std::vector<std::pair<std::exception_ptr, QString>> cases = {
        {std::make_exception_ptr(tessarine::SystemError("POSIX", 5, "Input/output error")), "Input/output error"},
        {std::make_exception_ptr(TranscriberError::notReady()),
         "The operation couldn't be completed. (Vesperly.TranscriberError error 0.)"},
        {std::make_exception_ptr(std::runtime_error("bad model")), "bad model"},
    };
    for (const auto& [failure, description] : cases) {
        SCOPED_TRACE(description.toStdString());
        Harness h;
        // Throws on the worker thread. The exception has to be caught there and carried over to
        // the controller; leaving a thread with it would end the process.
        h.transcriber.transcribeBehaviour = [&](const tessarine::SampleBuffer&, std::stop_token) -> QString {
            std::rethrow_exception(failure);
        };
        h.recorder.samples.assign(32000, 0.f);
        AppState& state = h.createReady();
        QSignalSpy lengthWrites(&state, &AppState::lastTranscriptLengthChanged);
        ASSERT_TRUE(h.dictate());

        EXPECT_EQ(loggedLines(), QStringList({"[INFO ] stopAndTranscribe: captured 32000 samples",
                                              "[ERROR] Transcription failed: " + description}));
        EXPECT_TRUE(h.paster.pasted.empty());
        EXPECT_EQ(lengthWrites.count(), 0);
    }
}

// With dev mode on, a press does not record at once. Released before the hold threshold it counts
// as a tap and the key is typed; held past the threshold it starts a recording, and the release
// then types nothing.
TEST_F(AppStateTest, DevModeHoldRecordsAndTapTypesTheKey) {
    Harness h;
    AppState& state = h.createReady();
    state.setDevModeEnabled(true);

    h.keys.press();
    h.keys.release();  // released before the event loop ran: a tap
    EXPECT_EQ(h.keys.typed.size(), 1u);
    // Waits twice the threshold so that a hold timer the tap failed to cancel would fire and show
    // up as a recording.
    QTest::qWait(2 * static_cast<int>(HotkeyController::kDefaultHoldThreshold.count()));
    EXPECT_EQ(state.phase(), Phase::idle());
    EXPECT_EQ(h.recorder.startCalls, 0);

    h.keys.press();
    EXPECT_EQ(state.phase(), Phase::idle());
    ASSERT_TRUE(h.waitForPhase(Phase::recording()));
    h.keys.release();
    EXPECT_EQ(state.phase(), Phase::idle());  // nothing captured: too short
    EXPECT_EQ(h.keys.typed.size(), 1u);
}

// --- model preparation -----------------------------------------------------

TEST_F(AppStateTest, ProgressReportsBecomeLoadingLabels) {
    struct Case {
        DownloadProgress progress;
        ModelStatus status;
    };
    const std::vector<Case> cases = {
        {{0.4, DownloadPhase::downloading(2, 5)}, ModelStatus::loading(0.4, "Downloading model… (2/5 files)")},
        {{0.1, DownloadPhase::downloading(3, 7)}, ModelStatus::loading(0.1, "Downloading model… (3/7 files)")},
        {{0.0, DownloadPhase::downloading(0, 0)}, ModelStatus::loading(0.0, "Downloading model…")},
        {{0.75, DownloadPhase::compiling("Encoder")}, ModelStatus::loading(0.75, "Loading Encoder…")},
        {{0.0, DownloadPhase::listing()}, ModelStatus::loading(0.0, "Preparing download…")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toString().toStdString());
        Harness h;
        // Reports may come from any thread.
        h.transcriber.prepareBehaviour = [&](const tessarine::DownloadUtils::ProgressHandler& report, std::stop_token) {
            // The join makes sure the report is queued before the preparation returns. The loading
            // status therefore reaches the controller ahead of the ready status, which the ordered
            // comparison below depends on.
            std::thread([&] { report(c.progress); }).join();
        };
        AppState& state = h.create();
        Writes<ModelStatus> statuses(state, &AppState::modelStatusChanged, &AppState::modelStatus);

        state.loadModelIfNeeded();
        ASSERT_TRUE(eventually([&] { return state.modelStatus() == ModelStatus::ready(); }));

        // The first entry comes from the load request itself, before the transcriber has reported
        // anything.
        EXPECT_EQ(statuses.values,
                  (std::vector<ModelStatus>{ModelStatus::loading(0, "Preparing…"), c.status, ModelStatus::ready()}));
        EXPECT_TRUE(h.transcriber.onWorkerThread);
        EXPECT_TRUE(loggedLines().isEmpty());
    }
}

TEST_F(AppStateTest, LoadRequestsStartOnePreparationUntilARetry) {
    Harness h;
    Gate gate;
    h.transcriber.prepareBehaviour = [&](const tessarine::DownloadUtils::ProgressHandler&, std::stop_token stop) {
        gate.wait(stop);
        throw tessarine::SystemError("POSIX", 28, "No space left on device");
    };
    AppState& state = h.create();

    state.loadModelIfNeeded();
    // The first preparation is held at the gate, so this call meets a load in progress and must
    // not start another.
    state.loadModelIfNeeded();
    gate.open();
    ASSERT_TRUE(eventually([&] { return state.modelStatus().kind() == ModelStatus::Kind::failed; }));
    EXPECT_EQ(state.modelStatus(), ModelStatus::failed("No space left on device"));
    state.loadModelIfNeeded();  // a failed load is not restarted by itself
    QCoreApplication::processEvents();
    EXPECT_EQ(h.transcriber.prepareCalls, 1);

    // The onboarding retry: back to notLoaded, then load again.
    h.transcriber.prepareBehaviour = nullptr;
    // Going back to notLoaded is what permits a new attempt. Failed and ready both make
    // loadModelIfNeeded() do nothing, so the total ends at 2 and not at 4 or more.
    state.setModelStatus(ModelStatus::notLoaded());
    state.loadModelIfNeeded();
    ASSERT_TRUE(eventually([&] { return state.modelStatus() == ModelStatus::ready(); }));
    state.loadModelIfNeeded();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.transcriber.prepareCalls, 2);
}

TEST_F(AppStateTest, ReportsArrivingAfterTheOutcomeAreDropped) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "ready" : "failed");
        Harness h;
        if (!succeeds) {
            h.transcriber.prepareBehaviour = [](const tessarine::DownloadUtils::ProgressHandler&, std::stop_token) {
                throw tessarine::SystemError("HTTP", 503, "Service Unavailable");
            };
        }
        AppState& state = h.create();
        state.loadModelIfNeeded();
        // Depends on loadModelIfNeeded() setting the loading status before it returns. Otherwise
        // the initial notLoaded would satisfy the wait and be taken for the outcome.
        ASSERT_TRUE(eventually([&] { return state.modelStatus().kind() != ModelStatus::Kind::loading; }));
        const ModelStatus outcome = state.modelStatus();
        QSignalSpy statusWrites(&state, &AppState::modelStatusChanged);

        const auto report = h.transcriber.progressHandler();
        ASSERT_TRUE(report);
        // The report is made and joined first, then the event loop runs, so the late job is really
        // delivered and dropped. Without processEvents() the checks would pass simply because it
        // was still queued.
        std::thread([&] { report({0.9, DownloadPhase::compiling("Decoder")}); }).join();
        QCoreApplication::processEvents();

        EXPECT_EQ(state.modelStatus(), outcome);
        EXPECT_EQ(statusWrites.count(), 0);
    }
}

// Without the hub and without a model set in the cache, the set installed with
// the application is offered; any other failure, or nothing installed, or a
// set already in the cache, offers nothing.
TEST_F(AppStateTest, TheInstalledModelIsOfferedOnlyWhenTheHubCannotBeReached) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool installed;
        bool cached;
        bool offered;
    };
    const std::exception_ptr offline =
        std::make_exception_ptr(tessarine::SystemError("libcurl", 6, "Could not resolve host: huggingface.co"));
    // A failed connection, a rate limit and an HTTP error status all count as the hub being out of
    // reach. A full disk does not, as copying the set would need space too.
    const std::vector<Case> cases = {
        {"no connection", offline, true, false, true},
        {"rate limited", std::make_exception_ptr(tessarine::DownloadUtils::HuggingFaceDownloadError::rateLimited(429, "slow down")), true, false, true},
        {"HTTP status", std::make_exception_ptr(tessarine::SystemError("HTTP", 503, "Service Unavailable")), true, false, true},
        {"disk full", std::make_exception_ptr(tessarine::SystemError("POSIX", 28, "No space left on device")), true, false, false},
        {"nothing installed", offline, false, false, false},
        {"set in the cache", offline, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.modelStore.installed = c.installed;
        h.modelStore.present = c.cached;
        h.transcriber.prepareBehaviour = [&](const tessarine::DownloadUtils::ProgressHandler&, std::stop_token) {
            std::rethrow_exception(c.failure);
        };
        AppState& state = h.create();
        state.loadModelIfNeeded();
        ASSERT_TRUE(eventually([&] { return state.modelStatus().kind() == ModelStatus::Kind::failed; }));
        // Read without a further wait, so the offer must already be settled when the failed status
        // becomes visible.
        EXPECT_EQ(state.installedModelOffered(), c.offered);
    }
}

TEST_F(AppStateTest, UsingTheInstalledModelCopiesItThenPreparesAsUsual) {
    Harness h;
    h.modelStore.installed = true;
    h.modelStore.present = false;
    h.transcriber.prepareBehaviour = [&](const tessarine::DownloadUtils::ProgressHandler&, std::stop_token) {
        // Fails as long as the cache holds no model. The second preparation can therefore succeed
        // only if the copy was made before it.
        if (!h.modelStore.present) throw tessarine::SystemError("libcurl", 7, "Couldn't connect to server");
    };
    AppState& state = h.create();
    state.loadModelIfNeeded();
    ASSERT_TRUE(eventually([&] { return state.installedModelOffered(); }));
    Writes<ModelStatus> statuses(state, &AppState::modelStatusChanged, &AppState::modelStatus);

    state.useInstalledModel();
    // The offer is withdrawn in the call itself, before the copy has finished, so it cannot be
    // accepted twice.
    EXPECT_FALSE(state.installedModelOffered());
    ASSERT_TRUE(eventually([&] { return state.modelStatus() == ModelStatus::ready(); }));
    EXPECT_EQ(statuses.values,
              (std::vector<ModelStatus>{ModelStatus::loading(0, "Copying the installed model…"),
                                        ModelStatus::loading(0, "Preparing…"), ModelStatus::ready()}));
    EXPECT_EQ(h.modelStore.installs, 1);
    EXPECT_EQ(h.modelStore.installedFrom, *h.modelStore.installedModelsDirectory());
    EXPECT_EQ(h.modelStore.installedTo, h.modelStore.defaultModelsDirectory());
    // One call is the failed load and the other follows the copy. The copy alone does not make the
    // model ready; it still goes through the normal preparation.
    EXPECT_EQ(h.transcriber.prepareCalls, 2);

    state.useInstalledModel();  // ready: nothing more to do
    QCoreApplication::processEvents();
    EXPECT_EQ(h.modelStore.installs, 1);
}

TEST_F(AppStateTest, AFailedCopyOfTheInstalledModelShowsWhy) {
    Harness h;
    h.modelStore.installed = true;
    h.modelStore.installBehaviour = [](std::stop_token) {
        throw tessarine::SystemError("POSIX", 28, "No space left on device");
    };
    h.transcriber.prepareBehaviour = [](const tessarine::DownloadUtils::ProgressHandler&, std::stop_token) {
        throw tessarine::SystemError("libcurl", 7, "Couldn't connect to server");
    };
    AppState& state = h.create();
    state.loadModelIfNeeded();
    ASSERT_TRUE(eventually([&] { return state.modelStatus().kind() == ModelStatus::Kind::failed; }));
    state.useInstalledModel();
    // Waits for the exact message, not just for a failed status, because the status is already
    // failed from the first load. The reason for the failed copy replaces the connection error.
    ASSERT_TRUE(eventually([&] { return state.modelStatus() == ModelStatus::failed("No space left on device"); }));
    // A copy that fails must not be followed by a preparation, so the count stays at the first
    // attempt.
    EXPECT_EQ(h.transcriber.prepareCalls, 1);
}

TEST_F(AppStateTest, DestroyingTheControllerStopsWorkInFlight) {
    Harness h;
    Gate preparing;
    std::atomic<bool> sawStop = false;
    h.transcriber.prepareBehaviour = [&](const tessarine::DownloadUtils::ProgressHandler& report, std::stop_token stop) {
        if (!preparing.wait(stop)) {
            sawStop = true;
            // Reports after the stop was requested, while the controller is being torn down. This
            // leaves a job in the queue that must not reach the destroyed object.
            report({0.5, DownloadPhase::listing()});
            throw tessarine::CancellationError();
        }
    };
    AppState& state = h.create();
    state.loadModelIfNeeded();
    // Makes sure the worker is really inside the wait. Destroying the controller earlier might
    // stop the work before it began, and sawStop would stay false.
    ASSERT_TRUE(eventually([&] { return preparing.waiting() == 1; }));

    h.state.reset();
    // Checked right after the reset with no wait, so the destructor must not return before the
    // worker has finished. The behaviour also refers to locals of this test, which a worker left
    // running could outlive.
    EXPECT_TRUE(sawStop);
    QCoreApplication::processEvents();  // jobs queued by the stopped work find no controller
}

// --- permissions and onboarding ---------------------------------------------

TEST_F(AppStateTest, PermissionsArePolledAndEveryReadNotifies) {
    Harness h;
    AppState& state = h.create();
    ASSERT_TRUE(state.micGranted());
    QSignalSpy micWrites(&state, &AppState::micGrantedChanged);
    QSignalSpy trustWrites(&state, &AppState::accessibilityGrantedChanged);

    state.refreshPermissions();  // nothing changed, yet both are written
    // Trust is read and written within the call, while the microphone result comes through the
    // event loop, hence the wait for the second count.
    EXPECT_EQ(trustWrites.count(), 1);
    EXPECT_TRUE(eventually([&] { return micWrites.count() == 1; }));

    h.permissions.microphone = MicrophoneStatus::unknown();
    h.permissions.trusted = false;
    // No refresh is requested after the change, so the periodic poll has to notice both values
    // within kWaitMs.
    EXPECT_TRUE(eventually([&] { return !state.micGranted() && !state.accessibilityGranted(); }));
}

// The fake becomes trusted once it has been prompted. The new value is expected without an event
// loop turn, so the controller must read trust again right after the prompt and not leave it to
// the poll.
TEST_F(AppStateTest, AccessibilityRequestPromptsThenRereadsTrust) {
    Harness h;
    h.permissions.trusted = false;
    h.permissions.trustAfterPrompt = true;
    AppState& state = h.create();
    ASSERT_FALSE(state.accessibilityGranted());

    state.requestAccessibility();
    EXPECT_EQ(h.permissions.prompts, 1);
    EXPECT_TRUE(state.accessibilityGranted());
}

TEST_F(AppStateTest, MicrophoneAnswerAfterTheControllerIsGoneIsIgnored) {
    Harness h;
    AppState& state = h.create();
    state.requestMicrophone();
    ASSERT_EQ(h.permissions.pendingMicRequests.size(), 1u);
    // Copied out because it has to be called after the controller is destroyed. There is nothing
    // to compare afterwards: the test passes if neither the call nor the queued job touches the
    // dead controller.
    const auto completion = h.permissions.pendingMicRequests.front();
    h.state.reset();
    completion(MicrophoneStatus::available("Mic"));
    QCoreApplication::processEvents();
}

TEST_F(AppStateTest, OnboardingIsNeededWhileTheModelOrAPermissionIsMissing) {
    struct Case {
        bool modelPresent, mic, trusted, needed;
    };
    // The first three cases each take away one requirement, the model files, the microphone or the
    // trust, and the last has them all. Any single gap is enough to ask for onboarding.
    for (const Case& c : {Case{false, true, true, true}, Case{true, false, true, true}, Case{true, true, false, true},
                          Case{true, true, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.modelPresent << c.mic << c.trusted);
        Harness h;
        h.modelStore.present = c.modelPresent;
        h.permissions.microphone = c.mic ? MicrophoneStatus::available("Mic") : MicrophoneStatus::denied();
        h.permissions.trusted = c.trusted;
        // create() has already let the microphone read land. Straight after construction
        // micGranted() is still false, whatever the fake would answer.
        AppState& state = h.create();
        EXPECT_EQ(state.isOnboardingNeeded(), c.needed);
        const int checks = h.modelStore.existenceChecks;
        state.isOnboardingNeeded();
        // The result is not cached, so files that appear or vanish while the program runs are
        // noticed at the next read.
        EXPECT_EQ(h.modelStore.existenceChecks, checks + 1) << "the files are checked at every read";
    }
}

// The property shows what the login item reports after the request and not what was asked for.
// When the system refuses, the request is still recorded, the property stays false and the change
// signal is sent all the same.
TEST_F(AppStateTest, LaunchAtLoginShowsTheStateReadBack) {
    Harness h;
    h.loginItem.refuses = true;
    AppState& state = h.create();
    QSignalSpy writes(&state, &AppState::launchAtLoginChanged);

    state.applyLaunchAtLogin(true);
    EXPECT_EQ(h.loginItem.requests, std::vector<bool>{true});
    EXPECT_FALSE(state.launchAtLogin());
    EXPECT_EQ(writes.count(), 1);

    h.loginItem.refuses = false;
    state.applyLaunchAtLogin(true);
    EXPECT_TRUE(state.launchAtLogin());
}

}  // namespace
}  // namespace vesperly::testing
