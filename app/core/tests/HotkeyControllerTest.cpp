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

/// A key controller over a fake facility, counting its start and stop calls.
struct KeyHarness {
    explicit KeyHarness(bool devMode, std::chrono::milliseconds threshold = HotkeyController::kDefaultHoldThreshold)
        : devMode(devMode),
          controller(std::make_unique<HotkeyController>(
              keys, [this] { ++starts; }, [this] { ++stops; }, [this] { return this->devMode; }, threshold)) {}

    FakeShortcutFacility keys;
    bool devMode;
    int starts = 0;
    int stops = 0;
    std::unique_ptr<HotkeyController> controller;
};

bool eventually(const std::function<bool()>& predicate) { return QTest::qWaitFor(predicate, 5000); }

TEST(HotkeyControllerTest, BindsBothNamesToTheKeyBelowEscapeOverEarlierChoices) {
    FakeShortcutFacility keys;
    keys.setShortcut(kIso, KeyShortcut{KEY_F5, Qt::ControlModifier});
    keys.setShortcut(kAnsi, std::nullopt);

    HotkeyController controller(keys, [] {}, [] {}, [] { return false; });

    const KeyShortcut expected{KEY_GRAVE, Qt::NoModifier};
    EXPECT_EQ(keys.shortcut(kIso), expected);
    EXPECT_EQ(keys.shortcut(kAnsi), expected);
    EXPECT_EQ(controller.holdThreshold(), 180ms);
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

    EXPECT_EQ(h.stops, 1);
    EXPECT_TRUE(h.keys.typed.empty());
    QTest::qWait(2 * 180);
    EXPECT_EQ(h.starts, 1);
}

TEST(HotkeyControllerTest, DevModeSecondPressWhileArmedRearmsWithTheLatestKey) {
    KeyHarness h(true, 1h);
    h.keys.press(kIso);
    h.keys.press(kAnsi);
    h.keys.release(kAnsi);
    EXPECT_EQ(h.keys.typed, (std::vector<Typed>{{kAnsi, "`"}}));
    EXPECT_EQ(h.starts, 0);
}

TEST(HotkeyControllerTest, DevModeSwitchedOffDuringAHoldEndsItOnRelease) {
    KeyHarness h(true);
    h.keys.press(kAnsi);
    ASSERT_TRUE(eventually([&] { return h.starts == 1; }));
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
    h.controller.reset();  // also cancels the armed timer
    h.keys.press(kAnsi);
    h.keys.release(kAnsi);
    QTest::qWait(60);
    EXPECT_EQ(h.starts, 0);
    EXPECT_EQ(h.stops, 0);
    EXPECT_TRUE(h.keys.typed.empty());
}

}  // namespace
}  // namespace vesperly::testing
