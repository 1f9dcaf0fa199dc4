#include "platform/X11ShortcutFacility.h"

#include <gmock/gmock.h>
#include <linux/input-event-codes.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QSettings>
#include <QWindow>

#include "DeviceSuite.h"
#include "KeyboardUser.h"
#include "LogLines.h"
#include "OpenMenu.h"
#include "PasteReceiver.h"
#include "core/AppState.h"
#include "core/HotkeyController.h"

// Xlib's macros clash with Qt's names: after Qt.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vesperly {
namespace {

using namespace std::chrono_literals;
using testsupport::KeyboardUser;
using testsupport::spinFor;
using testsupport::spinUntil;
using testsupport::testDesktop;

constexpr unsigned kGrave = KeyboardUser::kKeyBelowEscape;
const QString kAnsi = QStringLiteral("pushToTalkANSI");
const QString kIso = QStringLiteral("pushToTalkISO");

class X11ShortcutFacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings(AppState::kSettingsName, AppState::kSettingsName).remove(X11ShortcutFacility::kSettingsGroup);
        testing::clearLog();
    }

    /// Binds `name` to the key below Esc and counts its events.
    void bindAndCount(X11ShortcutFacility& facility, const QString& name) {
        facility.setShortcut(name, KeyShortcut{KEY_GRAVE, Qt::NoModifier});
        facility.addKeyDownHandler(name, [this, name](std::chrono::milliseconds) {
            events_.push_back(name + QStringLiteral(" down"));
        });
        facility.addKeyUpHandler(name, [this, name](std::chrono::milliseconds) {
            events_.push_back(name + QStringLiteral(" up"));
        });
    }

    void tapLock(unsigned long keysym) {
        const unsigned code = user_.keycodeOf(keysym);
        user_.press(code);
        user_.release(code);
    }

    KeyboardUser user_{testDesktop().display()};
    QStringList events_;
};

// The server repeats a held key (after 660 ms on Xvfb); a hold is still one
// press and one release.
TEST_F(X11ShortcutFacilityTest, AHeldKeyIsOnePressAndOneRelease) {
    X11ShortcutFacility facility;
    bindAndCount(facility, kAnsi);
    user_.press(kGrave);
    ASSERT_TRUE(spinUntil([&] { return !events_.isEmpty(); }));
    spinFor(1200ms);
    user_.release(kGrave);
    ASSERT_TRUE(spinUntil([&] { return events_.size() >= 2; }));
    EXPECT_THAT(events_, ::testing::ElementsAre("pushToTalkANSI down", "pushToTalkANSI up"));
}

TEST_F(X11ShortcutFacilityTest, CapsLockAndNumLockDoNotHideTheKey) {
    X11ShortcutFacility facility;
    bindAndCount(facility, kAnsi);
    tapLock(XK_Caps_Lock);
    tapLock(XK_Num_Lock);
    user_.press(kGrave);
    user_.release(kGrave);
    const bool delivered = spinUntil([&] { return events_.size() >= 2; });
    tapLock(XK_Caps_Lock);
    tapLock(XK_Num_Lock);
    ASSERT_TRUE(delivered);
    EXPECT_THAT(events_, ::testing::ElementsAre("pushToTalkANSI down", "pushToTalkANSI up"));
}

TEST_F(X11ShortcutFacilityTest, TwoNamesOnOneKeyGetEachEventOnceByTheFirstBound) {
    X11ShortcutFacility facility;
    bindAndCount(facility, kIso);
    bindAndCount(facility, kAnsi);
    user_.press(kGrave);
    user_.release(kGrave);
    ASSERT_TRUE(spinUntil([&] { return events_.size() >= 2; }));
    // Another press proves nothing more was queued behind the first pair.
    user_.press(kGrave);
    user_.release(kGrave);
    ASSERT_TRUE(spinUntil([&] { return events_.size() >= 4; }));
    EXPECT_THAT(events_, ::testing::ElementsAre("pushToTalkISO down", "pushToTalkISO up", "pushToTalkISO down",
                                                "pushToTalkISO up"));
}

// Another application holding the key: the log and the state say so, and the
// key is taken back once that application lets it go.
TEST_F(X11ShortcutFacilityTest, AKeyAnotherApplicationHoldsIsReportedAndTakenBackWhenFree) {
    const unsigned f9 = KEY_F9 + 8;
    const QString other = QStringLiteral("other");
    ASSERT_TRUE(user_.grabKey(f9));
    X11ShortcutFacility facility;
    int stateChanges = 0;
    facility.setStateHandler([&] { ++stateChanges; });
    facility.setShortcut(other, KeyShortcut{KEY_F9, Qt::NoModifier});
    facility.addKeyDownHandler(other, [this](std::chrono::milliseconds) { events_.push_back("other down"); });
    EXPECT_EQ(facility.state(other), ShortcutState::taken);
    EXPECT_EQ(stateChanges, 1);
    EXPECT_THAT(testing::loggedLines(),
                ::testing::ElementsAre("[ERROR] Shortcut: other (X key code 75) is already grabbed by another "
                                       "application; the key does not reach Vesperly while that application holds it"));

    spinFor(500ms);  // still held elsewhere: no change
    EXPECT_EQ(facility.state(other), ShortcutState::taken);
    user_.ungrabKey(f9);
    // Taken back when pressed (or at the next periodic try).
    user_.press(f9);
    user_.release(f9);
    ASSERT_TRUE(spinUntil([&] { return facility.state(other) == ShortcutState::active; }));
    EXPECT_EQ(stateChanges, 2);
    EXPECT_TRUE(testing::loggedLines().contains(
        "[INFO ] Shortcut: other (X key code 75) is free again and reaches Vesperly"));
    EXPECT_FALSE(user_.grabKey(f9)) << "the facility holds the key now";
    user_.press(f9);
    user_.release(f9);
    ASSERT_TRUE(spinUntil([&] { return events_.contains("other down"); }));
}

// A menu opening while the key is held takes the keyboard, and the release
// goes to the menu; the facility sees the key go up all the same.
TEST_F(X11ShortcutFacilityTest, AReleaseSwallowedByAKeyboardGrabIsStillDelivered) {
    X11ShortcutFacility facility;
    bindAndCount(facility, kAnsi);
    user_.press(kGrave);
    ASSERT_TRUE(spinUntil([&] { return events_.size() == 1; }));
    testsupport::OpenMenu menu;
    ASSERT_TRUE(menu.holdsTheKeyboard());
    user_.release(kGrave);
    const bool delivered = spinUntil([&] { return events_.size() == 2; });
    menu.close();
    ASSERT_TRUE(delivered);
    EXPECT_THAT(events_, ::testing::ElementsAre("pushToTalkANSI down", "pushToTalkANSI up"));
}

TEST_F(X11ShortcutFacilityTest, PickingTakesTheNextCombinationAndEscapeCancels) {
    X11ShortcutFacility facility;
    const unsigned leftControl = user_.keycodeOf(XK_Control_L);
    const unsigned rightControl = user_.keycodeOf(XK_Control_R);
    struct Case {
        const char* name;
        std::function<void()> keys;
        std::optional<KeyShortcut> chosen;
    };
    const std::vector<Case> cases = {
        {"a key", [&] { user_.press(KEY_F8 + 8); user_.release(KEY_F8 + 8); }, KeyShortcut{KEY_F8, Qt::NoModifier}},
        {"a combination",
         [&] {
             user_.press(leftControl);
             user_.press(KEY_D + 8);
             user_.release(KEY_D + 8);
             user_.release(leftControl);
         },
         KeyShortcut{KEY_D, Qt::ControlModifier}},
        {"a modifier alone", [&] { user_.press(rightControl); user_.release(rightControl); },
         KeyShortcut{KEY_RIGHTCTRL, Qt::NoModifier}},
        {"Esc", [&] { user_.press(KEY_ESC + 8); user_.release(KEY_ESC + 8); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<KeyShortcut>> answers;
        facility.pickShortcut([&](const std::optional<KeyShortcut>& chosen) { answers.push_back(chosen); });
        c.keys();
        ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
        EXPECT_EQ(answers.front(), c.chosen);
        spinFor(100ms);
        EXPECT_EQ(answers.size(), 1u);
        // The keyboard is free again.
        EXPECT_TRUE(user_.grabKeyboard());
        user_.ungrabKeyboard();
    }
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_D, Qt::ControlModifier}), QStringLiteral("Ctrl+D"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_RIGHTCTRL, Qt::NoModifier}), QStringLiteral("Right Ctrl"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_GRAVE, Qt::NoModifier}), QStringLiteral("`"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_F8, Qt::NoModifier}), QStringLiteral("F8"));
}

TEST_F(X11ShortcutFacilityTest, ATemporaryKeyIsGrabbedButNeverStored) {
    X11ShortcutFacility facility;
    const QString cancel = QStringLiteral("cancelRecording");
    facility.addKeyDownHandler(cancel, [this](std::chrono::milliseconds) { events_.push_back("cancel"); });
    ASSERT_TRUE(facility.setTemporaryShortcut(cancel, KeyShortcut{KEY_ESC, Qt::NoModifier}));
    user_.press(KEY_ESC + 8);
    user_.release(KEY_ESC + 8);
    ASSERT_TRUE(spinUntil([&] { return events_.size() == 1; }));
    QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
    EXPECT_FALSE(settings.childGroups().contains(X11ShortcutFacility::kSettingsGroup));
    EXPECT_TRUE(facility.setTemporaryShortcut(cancel, std::nullopt));
    EXPECT_TRUE(user_.grabKey(KEY_ESC + 8)) << "Esc is given back";
    user_.ungrabKey(KEY_ESC + 8);
}

// Dev mode over the real keyboard: the server times the release after the
// press (XTEST's delay), so the decision at the threshold (180 ms) is exact
// however late the GUI thread sees the events.
TEST_F(X11ShortcutFacilityTest, DevModeTapAndHoldMeetAtTheHoldThreshold) {
    testsupport::PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    X11ShortcutFacility facility;
    int starts = 0, stops = 0, cancels = 0;
    HotkeyController::Callbacks callbacks;
    callbacks.onStart = [&] { ++starts; };
    callbacks.onStop = [&] { ++stops; };
    callbacks.onCancel = [&] { ++cancels; };
    callbacks.isDevMode = [] { return true; };
    HotkeyController controller(facility, std::move(callbacks));

    user_.pressFor(kGrave, 170);
    ASSERT_TRUE(spinUntil([&] { return receiver.text() == "`"; })) << receiver.text().toStdString();
    spinFor(300ms);
    // A busy GUI thread may have started a recording at the timer; the tap
    // then cancels it.
    EXPECT_EQ(starts, cancels);
    EXPECT_EQ(stops, 0);
    starts = cancels = 0;

    user_.pressFor(kGrave, 190);
    ASSERT_TRUE(spinUntil([&] { return stops == 1; }));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(cancels, 0);
    spinFor(300ms);
    EXPECT_EQ(receiver.text(), "`") << "a hold types nothing";
}

TEST_F(X11ShortcutFacilityTest, APickedKeyReplacesTheGrab) {
    X11ShortcutFacility facility;
    int starts = 0;
    HotkeyController::Callbacks callbacks;
    callbacks.onStart = [&] { ++starts; };
    callbacks.onStop = [] {};
    callbacks.isDevMode = [] { return false; };
    HotkeyController controller(facility, std::move(callbacks));
    EXPECT_FALSE(user_.grabKey(kGrave)) << "the key below Esc is taken by default";

    std::optional<bool> changed;
    controller.pickKey([&](bool c) { changed = c; });
    user_.press(KEY_F8 + 8);
    user_.release(KEY_F8 + 8);
    ASSERT_TRUE(spinUntil([&] { return changed.has_value(); }));
    EXPECT_TRUE(*changed);
    EXPECT_EQ(facility.shortcut(HotkeyController::kAnsiShortcutName), (KeyShortcut{KEY_F8, Qt::NoModifier}));

    EXPECT_TRUE(user_.grabKey(kGrave)) << "the old key is given back";
    user_.ungrabKey(kGrave);
    user_.press(KEY_F8 + 8);
    user_.release(KEY_F8 + 8);
    ASSERT_TRUE(spinUntil([&] { return starts == 1; }));

    // Kept at the next start.
    X11ShortcutFacility restarted;
    EXPECT_EQ(restarted.shortcut(HotkeyController::kIsoShortcutName), (KeyShortcut{KEY_F8, Qt::NoModifier}));
}

TEST_F(X11ShortcutFacilityTest, BindingsAreStoredAndUnbindingReleasesTheKey) {
    const KeyShortcut ctrlF10{KEY_F10, Qt::ControlModifier};
    {
        X11ShortcutFacility facility;
        facility.setShortcut(QStringLiteral("other"), ctrlF10);
    }
    X11ShortcutFacility restored;
    EXPECT_EQ(restored.shortcut(QStringLiteral("other")), ctrlF10);
    restored.setShortcut(QStringLiteral("other"), std::nullopt);
    EXPECT_EQ(restored.shortcut(QStringLiteral("other")), std::nullopt);
    EXPECT_EQ(X11ShortcutFacility().shortcut(QStringLiteral("other")), std::nullopt);

    // With nothing bound, the key without modifiers is free for others.
    const unsigned f10 = KEY_F10 + 8;
    EXPECT_TRUE(user_.grabKey(f10));
    user_.ungrabKey(f10);
}

// A dev-mode tap types the key through the active layout (US on Xvfb: the
// grave accent) into the focused window, and the key stays caught afterwards.
TEST_F(X11ShortcutFacilityTest, TapTypesTheKeyIntoTheFocusedWindowAndKeepsTheGrab) {
    testsupport::PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    X11ShortcutFacility facility;
    bindAndCount(facility, kAnsi);

    facility.typeTapCharacter(kAnsi, QStringLiteral("`"));
    ASSERT_TRUE(spinUntil([&] { return receiver.text() == "`"; })) << receiver.text().toStdString();
    EXPECT_TRUE(events_.isEmpty());

    user_.press(kGrave);
    user_.release(kGrave);
    ASSERT_TRUE(spinUntil([&] { return events_.size() >= 2; }));
    EXPECT_EQ(receiver.text(), "`");
}

/// Records the key events (of the key below Esc) that reach it.
class KeyEventSpy : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (key->detail == kGrave) windows.push_back(key->event);
        return false;
    }
    std::vector<xcb_window_t> windows;
};

// Only the grab's events (reported on the root window) are the shortcut's: a
// key event meant for a window, even one of the application's own, is left to
// that window.
TEST_F(X11ShortcutFacilityTest, KeyEventsForOtherWindowsAreLeftAlone) {
    // Filters run newest first: installed before the facility, the spy sees
    // only what the facility lets through.
    KeyEventSpy spy;
    QCoreApplication::instance()->installNativeEventFilter(&spy);
    {
        QWindow window;
        window.resize(120, 80);
        window.show();
        ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
        X11ShortcutFacility facility;
        bindAndCount(facility, kAnsi);

        // The key below Esc sent to the window, as another client may send it.
        Display* sender = XOpenDisplay(testDesktop().display().c_str());
        ASSERT_NE(sender, nullptr);
        const auto target = static_cast<Window>(window.winId());
        for (const int type : {KeyPress, KeyRelease}) {
            XEvent event{};
            event.xkey.type = type;
            event.xkey.display = sender;
            event.xkey.window = target;
            event.xkey.root = DefaultRootWindow(sender);
            event.xkey.time = CurrentTime;
            event.xkey.keycode = kGrave;
            event.xkey.same_screen = True;
            XSendEvent(sender, target, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
        }
        XSync(sender, False);
        XCloseDisplay(sender);
        ASSERT_TRUE(spinUntil([&] { return spy.windows.size() >= 2; })) << "the window's events were swallowed";
        EXPECT_THAT(spy.windows, ::testing::Each(static_cast<xcb_window_t>(target)));
        EXPECT_TRUE(events_.isEmpty());

        // The key pressed for real goes to the grab and stops there.
        user_.press(kGrave);
        user_.release(kGrave);
        ASSERT_TRUE(spinUntil([&] { return events_.size() >= 2; }));
        EXPECT_EQ(spy.windows.size(), 2u);
    }
    QCoreApplication::instance()->removeNativeEventFilter(&spy);
}

TEST_F(X11ShortcutFacilityTest, NamesAKeyAsTheLayoutPrintsIt) {
    const X11ShortcutFacility facility;
    // Xvfb's US layout.
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_GRAVE, Qt::NoModifier}), QStringLiteral("`"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_F10, Qt::ControlModifier | Qt::ShiftModifier}),
              QStringLiteral("Ctrl+Shift+F10"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_Q, Qt::NoModifier}), QStringLiteral("Q"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_SPACE, Qt::MetaModifier}), QStringLiteral("Super+Space"));
}

}  // namespace
}  // namespace vesperly
