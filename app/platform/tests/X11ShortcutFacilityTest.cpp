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
#include "PasteReceiver.h"
#include "core/AppState.h"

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
        facility.addKeyDownHandler(name, [this, name] { events_.push_back(name + QStringLiteral(" down")); });
        facility.addKeyUpHandler(name, [this, name] { events_.push_back(name + QStringLiteral(" up")); });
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

TEST_F(X11ShortcutFacilityTest, AKeyAnotherApplicationHoldsIsReportedInTheLog) {
    const unsigned f9 = KEY_F9 + 8;
    ASSERT_TRUE(user_.grabKey(f9));
    {
        X11ShortcutFacility facility;
        facility.setShortcut(QStringLiteral("other"), KeyShortcut{KEY_F9, Qt::NoModifier});
    }
    user_.ungrabKey(f9);
    EXPECT_THAT(testing::loggedLines(),
                ::testing::ElementsAre("[ERROR] Shortcut: other (X key code 75) is already grabbed by another "
                                       "application; the key does not reach Vesperly while that application holds it"));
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
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_Q, Qt::NoModifier}), QStringLiteral("q"));
    EXPECT_EQ(facility.displayName(KeyShortcut{KEY_SPACE, Qt::MetaModifier}), QStringLiteral("Super+Space"));
}

}  // namespace
}  // namespace vesperly
