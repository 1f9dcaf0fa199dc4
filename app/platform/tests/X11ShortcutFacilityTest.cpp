#include "platform/X11ShortcutFacility.h"

#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <linux/input-event-codes.h>

#include <QSettings>

#include "DeviceSuite.h"
#include "KeyboardUser.h"
#include "LogLines.h"
#include "PasteReceiver.h"
#include "core/AppState.h"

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

}  // namespace
}  // namespace vesperly
