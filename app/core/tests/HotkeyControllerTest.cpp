/*
 * Drives the push-to-talk controller through a fake shortcut facility and checks which callbacks
 * it makes and which characters it has typed. Presses and releases go in through the fake, and the
 * harness counts the starts, stops and cancels that come out. In toggle mode presses alone matter;
 * in hold mode a press starts and a release stops. Dev mode adds a timer to hold mode, so that a
 * short tap types the key's character and a longer hold records. Tests that need that timer must
 * let the Qt event loop run.
 */
#include "core/HotkeyController.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <QTest>
#include <chrono>

#include "FakeCollaborators.h"

namespace vesperly::testing {
namespace {

using namespace std::chrono_literals;
using Typed = FakeShortcutFacility::Typed;

const QString kIso = HotkeyController::kIsoShortcutName;
const QString kAnsi = HotkeyController::kAnsiShortcutName;

/// A key controller over a fake facility, counting its calls; `recording`
/// follows the starts and stops as the dictation controller's phase would.
struct KeyHarness {
    explicit KeyHarness(bool devMode, std::chrono::milliseconds threshold = HotkeyController::kDefaultHoldThreshold)
        : devMode(devMode) {
        HotkeyController::Callbacks callbacks;
        callbacks.onStart = [this] {
            ++starts;
            recording = true;
        };
        callbacks.onStop = [this] {
            ++stops;
            recording = false;
        };
        callbacks.onCancel = [this] {
            ++cancels;
            recording = false;
        };
        // The callback reads the member each time, so a test can switch dev mode in the middle of
        // a hold. The explicit this is needed because the constructor's parameter has the same
        // name.
        callbacks.isDevMode = [this] { return this->devMode; };
        callbacks.recordingMode = [this] { return mode; };
        callbacks.isRecording = [this] { return recording; };
        controller = std::make_unique<HotkeyController>(keys, std::move(callbacks), threshold);
    }

    // Declared before the controller and so destroyed after it: the controller is given a
    // reference to this facility.
    FakeShortcutFacility keys;
    bool devMode;
    RecordingMode mode = RecordingMode::hold;
    bool recording = false;
    int starts = 0;
    int stops = 0;
    int cancels = 0;
    std::unique_ptr<HotkeyController> controller;
};

// Runs the event loop until the predicate holds, for at most 5 s; blocking the thread instead
// would keep the controller's timer from firing.
bool eventually(const std::function<bool()>& predicate) { return QTest::qWaitFor(predicate, 5000); }

// The empty callbacks are enough only because the test using them constructs controllers and
// delivers no key events.
HotkeyController::Callbacks idleCallbacks() {
    return {[] {}, [] {}, [] { return false; }, {}, {}, {}};
}

TEST(HotkeyControllerTest, TheKeyBelowEscapeIsBoundAtTheFirstStartOnly) {
    FakeShortcutFacility fresh;
    HotkeyController first(fresh, idleCallbacks());
    const KeyShortcut keyBelowEscape{KEY_GRAVE, Qt::NoModifier};
    EXPECT_EQ(fresh.shortcut(kIso), keyBelowEscape);
    EXPECT_EQ(fresh.shortcut(kAnsi), keyBelowEscape);
    EXPECT_EQ(first.holdThreshold(), 180ms);

    // The user's choice, stored under either name, survives a start.
    const KeyShortcut chosen{KEY_F5, Qt::ControlModifier};
    // Whichever name holds the stored key, the controller copies it to the other and does not fall
    // back to the default.
    for (const QString& stored : {kIso, kAnsi}) {
        SCOPED_TRACE(stored.toStdString());
        FakeShortcutFacility keys;
        keys.setShortcut(stored, chosen);
        HotkeyController controller(keys, idleCallbacks());
        EXPECT_EQ(keys.shortcut(kIso), chosen);
        EXPECT_EQ(keys.shortcut(kAnsi), chosen);
        EXPECT_EQ(controller.key(), chosen);
    }
}

TEST(HotkeyControllerTest, PickedKeyIsBoundUnderBothNames) {
    KeyHarness h(false);
    std::vector<bool> answers;
    h.controller->pickKey([&](bool changed) { answers.push_back(changed); });
    h.keys.choose(KeyShortcut{KEY_F8, Qt::NoModifier});
    h.controller->pickKey([&](bool changed) { answers.push_back(changed); });
    h.keys.choose(std::nullopt);  // Esc while picking
    h.controller->pickKey([&](bool changed) { answers.push_back(changed); });
    h.keys.choose(KeyShortcut{KEY_F8, Qt::NoModifier});  // the same key again

    // The answer tells whether the binding changed: true for F8 the first time, false for a pick
    // given up, and false for F8 again because it was already bound.
    EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(h.keys.shortcut(kIso), (KeyShortcut{KEY_F8, Qt::NoModifier}));
    EXPECT_EQ(h.keys.shortcut(kAnsi), (KeyShortcut{KEY_F8, Qt::NoModifier}));
}

TEST(HotkeyControllerTest, ToggleModeStartsAndStopsOnPressesAndIgnoresReleases) {
    for (const bool devMode : {false, true}) {
        SCOPED_TRACE(devMode ? "dev mode" : "plain");
        KeyHarness h(devMode);
        h.mode = RecordingMode::toggle;
        h.keys.press(kAnsi);
        h.keys.release(kAnsi);
        EXPECT_EQ(h.starts, 1);
        EXPECT_EQ(h.stops, 0);
        h.keys.press(kAnsi);
        h.keys.release(kAnsi);
        EXPECT_EQ(h.stops, 1);
        // A recording that ended by itself (its maximum length) is not stopped again.
        h.keys.press(kAnsi);
        // Clearing the flag stands for a recording that ended without a key press. The next press
        // must ask isRecording and start again, so the starts go from 2 to 3; a controller
        // counting its own presses would stop instead.
        h.recording = false;
        h.keys.press(kAnsi);
        EXPECT_EQ(h.starts, 3);
        EXPECT_TRUE(h.keys.typed.empty());
    }
}

TEST(HotkeyControllerTest, EscapeCancelsOnlyWhileTheCancelKeyIsActive) {
    KeyHarness h(false);
    const QString escape = HotkeyController::kCancelShortcutName;
    // The fake delivers a press even for an unbound name, so this checks that the controller
    // itself ignores the key while it is inactive.
    h.keys.press(escape);
    EXPECT_EQ(h.cancels, 0);
    EXPECT_EQ(h.keys.shortcut(escape), std::nullopt);

    EXPECT_TRUE(h.controller->setCancelKeyActive(true));
    EXPECT_EQ(h.keys.shortcut(escape), (KeyShortcut{KEY_ESC, Qt::NoModifier}));
    h.keys.press(escape);
    EXPECT_EQ(h.cancels, 1);

    h.controller->setCancelKeyActive(false);
    EXPECT_EQ(h.keys.shortcut(escape), std::nullopt);
    h.keys.press(escape);
    EXPECT_EQ(h.cancels, 1);
}

// Tap or hold is told by the events' own times, whenever the GUI thread gets
// to them: the boundary is the threshold itself.
TEST(HotkeyControllerTest, DevModeTapOrHoldFollowsTheEventTimes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds held;
        bool timerFiredFirst;
        bool typed;
        int starts, stops, cancels;
    };
    // With the 180 ms threshold, 179 ms is a tap and 180 ms already a hold. In the second case the
    // timer never ran, so the release itself must make both the start and the stop. In the third
    // the timer has already started a recording, but the event times say 100 ms, so that recording
    // is cancelled and the character typed.
    const Case cases[] = {
        {"tap", 179ms, false, true, 0, 0, 0},
        {"hold at the threshold, timer late", 180ms, false, false, 1, 1, 0},
        {"tap whose timer fired late", 100ms, true, true, 1, 0, 1},
        {"hold", 400ms, true, false, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyHarness h(true);
        // An arbitrary base: only the difference between press and release times counts, not the
        // clock.
        const auto t0 = 1000000ms;
        h.keys.press(kAnsi, t0);
        if (c.timerFiredFirst) {
            ASSERT_TRUE(eventually([&] { return h.starts == 1; }));
        }
        // Otherwise the release is handled before the timer had a chance to run.
        h.keys.release(kAnsi, t0 + c.held);
        EXPECT_EQ(h.keys.typed.size(), c.typed ? 1u : 0u);
        EXPECT_EQ(h.starts, c.starts);
        EXPECT_EQ(h.stops, c.stops);
        EXPECT_EQ(h.cancels, c.cancels);
        // Longer than the threshold, so a timer left armed by the release would show up as an
        // extra start.
        QTest::qWait(250);
        EXPECT_EQ(h.starts, c.starts) << "the timer fired after the release";
    }
}

TEST(HotkeyControllerTest, WithoutDevModePressStartsAndReleaseStops) {
    for (const QString& name : {kIso, kAnsi}) {
        SCOPED_TRACE(name.toStdString());
        KeyHarness h(false);
        h.keys.press(name);
        EXPECT_EQ(h.starts, 1);
        EXPECT_EQ(h.stops, 0);
        h.keys.release(name);
        EXPECT_EQ(h.stops, 1);
        // Every event is passed on; the dictation controller ignores what does not fit.
        h.keys.release(name);
        EXPECT_EQ(h.stops, 2);
        EXPECT_TRUE(h.keys.typed.empty());
    }
}

TEST(HotkeyControllerTest, DevModeTapTypesTheKeyAndNeverRecords) {
    // The character depends on the name the key came in under, not on the bound key, which is the
    // same for both.
    const std::vector<Typed> cases = {{kIso, QStringLiteral("\u00A7")}, {kAnsi, QStringLiteral("`")}};
    for (const Typed& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // A threshold far beyond the 0.1 s tap keeps the outcome independent of load.
        KeyHarness h(true, 1h);
        h.keys.press(c.name);
        QTest::qWait(100);
        h.keys.release(c.name);

        EXPECT_EQ(h.keys.typed, std::vector<Typed>{c});
        EXPECT_EQ(h.starts, 0);
        EXPECT_EQ(h.stops, 0);
    }
}

TEST(HotkeyControllerTest, DevModeHoldStartsOnceWhenTheTimerFiresAndStopsOnceOnRelease) {
    KeyHarness h(true);
    h.keys.press(kAnsi);
    EXPECT_EQ(h.starts, 0) << "a press only arms the timer";
    ASSERT_TRUE(eventually([&] { return h.starts == 1; }));
    QTest::qWait(70);  // still held at 0.25 s
    EXPECT_EQ(h.starts, 1);

    h.keys.release(kAnsi);
    EXPECT_EQ(h.stops, 1);
    h.keys.release(kAnsi);  // a second release: no pending tap, no recording
    EXPECT_EQ(h.stops, 1);
    EXPECT_EQ(h.starts, 1);
    EXPECT_TRUE(h.keys.typed.empty());
}

TEST(HotkeyControllerTest, DevModePressDuringAHoldKeepsTheRecording) {
    KeyHarness h(true);
    h.keys.press(kAnsi);
    ASSERT_TRUE(eventually([&] { return h.starts == 1; }));

    h.keys.press(kAnsi);  // a repeat, or a lost release
    h.keys.release(kAnsi);

    // The second press must not arm a new tap during the recording; otherwise the release would
    // type a character instead of stopping.
    EXPECT_EQ(h.stops, 1);
    EXPECT_TRUE(h.keys.typed.empty());
    // Two thresholds long, enough for a timer wrongly armed by the second press to fire.
    QTest::qWait(2 * 180);
    EXPECT_EQ(h.starts, 1);
}

TEST(HotkeyControllerTest, DevModeSecondPressWhileArmedRearmsWithTheLatestKey) {
    KeyHarness h(true, 1h);
    h.keys.press(kIso);
    h.keys.press(kAnsi);
    h.keys.release(kAnsi);
    // The first press is replaced, not finished: only the later key's character is typed. The
    // one-hour threshold ensures that the release counts as a tap.
    EXPECT_EQ(h.keys.typed, (std::vector<Typed>{{kAnsi, "`"}}));
    EXPECT_EQ(h.starts, 0);
}

TEST(HotkeyControllerTest, DevModeSwitchedOffDuringAHoldEndsItOnRelease) {
    KeyHarness h(true);
    h.keys.press(kAnsi);
    ASSERT_TRUE(eventually([&] { return h.starts == 1; }));
    // The release has to follow how the hold began, not the mode now in force, or the recording
    // would run on.
    h.devMode = false;
    h.keys.release(kAnsi);
    EXPECT_EQ(h.stops, 1);

    // Back in dev mode the next press arms as usual.
    h.devMode = true;
    h.keys.press(kAnsi);
    h.keys.release(kAnsi);
    EXPECT_EQ(h.keys.typed.size(), 1u);
}

TEST(HotkeyControllerTest, EventsAfterTheControllerIsGoneAreIgnored) {
    KeyHarness h(true, 20ms);
    h.keys.press(kAnsi);
    // The fake still keeps the handlers that were registered, so the events below do reach them
    // and must do nothing once the controller is gone.
    h.controller.reset();  // also cancels the armed timer
    h.keys.press(kAnsi);
    h.keys.release(kAnsi);
    // Three times the 20 ms threshold, so a timer that survived the controller would have fired by
    // now.
    QTest::qWait(60);
    EXPECT_EQ(h.starts, 0);
    EXPECT_EQ(h.stops, 0);
    EXPECT_TRUE(h.keys.typed.empty());
}

}  // namespace
}  // namespace vesperly::testing
