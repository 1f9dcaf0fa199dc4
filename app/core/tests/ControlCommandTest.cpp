// Session detection, the control command's words, and the facility the
// commands drive (as press and release of the push-to-talk key).
#include <gmock/gmock.h>

#include <QSettings>
#include <vector>

#include "core/AppState.h"
#include "core/CommandShortcutFacility.h"
#include "core/DictationSettings.h"
#include "core/DisplaySession.h"
#include "core/HotkeyController.h"
#include "core/PttCommand.h"

namespace vesperly {
namespace {

// A declared type counts only when the variable of its own server is filled; otherwise the server
// that can be reached decides, so "x11" with only wayland-0 set gives wayland. With no usable
// declaration, Wayland is taken before X11, and with neither server named the result is none
// whatever was declared. The row "Wayland " shows that case and surrounding space in the declared
// type do not matter.
TEST(DisplaySessionTest, TheDeclaredTypeWinsWhenItsServerIsNamed) {
    struct Case {
        SessionVariables variables;
        DisplaySession expected;
    };
    const std::vector<Case> cases = {
        {{"wayland", "wayland-0", ":0"}, DisplaySession::wayland},  // XWayland's DISPLAY is not the session
        {{"x11", "", ":0"}, DisplaySession::x11},
        {{"x11", "wayland-1", ":1"}, DisplaySession::x11},
        {{"Wayland ", "wayland-0", ""}, DisplaySession::wayland},
        {{"wayland", "", ":0"}, DisplaySession::x11},   // declared, but only X can be reached
        {{"x11", "wayland-0", ""}, DisplaySession::wayland},
        {{"tty", "", ":5"}, DisplaySession::x11},
        {{"", "wayland-2", ":0"}, DisplaySession::wayland},
        {{"", "", ""}, DisplaySession::none},
        {{"wayland", "", ""}, DisplaySession::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detectDisplaySession(c.variables), c.expected)
            << c.variables.sessionType.toStdString() << "|" << c.variables.waylandDisplay.toStdString() << "|"
            << c.variables.display.toStdString();
}

TEST(PttCommandTest, OnlyTheFourWordsAreCommands) {
    // Round trip: each command's word must parse back to the same command, which ties toString()
    // and parsePttCommand() together if a word is ever changed.
    for (const PttCommand command : {PttCommand::start, PttCommand::stop, PttCommand::toggle, PttCommand::cancel})
        EXPECT_EQ(parsePttCommand(toString(command)), command);
    // Unlike the session type, command words match exactly: no trimming, no case folding, and a
    // trailing newline or a second word makes the whole input no command.
    for (const char* word : {"", "Start", " start", "start ", "stop\n", "begin", "toggle toggle"})
        EXPECT_EQ(parsePttCommand(QString::fromLatin1(word)), std::nullopt) << word;
}

class CommandShortcutFacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QSettings outlives the fixture, so without this a value written by one test, such as the
        // toggle mode, would still be there for the next.
        QSettings(AppState::kSettingsName, AppState::kSettingsName).clear();
        setMode(RecordingMode::hold);
        // As HotkeyController binds them: both push-to-talk names, ISO first.
        for (const QString& name : {HotkeyController::kIsoShortcutName, HotkeyController::kAnsiShortcutName,
                                    HotkeyController::kCancelShortcutName}) {
            // The name is captured by copy, because the handler runs long after the loop's list is
            // gone.
            facility_.addKeyDownHandler(name, [this, name](auto) { events_.push_back(name + QStringLiteral(" down")); });
            facility_.addKeyUpHandler(name, [this, name](auto) { events_.push_back(name + QStringLiteral(" up")); });
        }
        // Both names get the same key, yet the tests expect only ISO events: a command presses one
        // name, not each name bound to the key. The cancel name stays unbound here.
        facility_.setShortcut(HotkeyController::kIsoShortcutName, HotkeyController::defaultKey());
        facility_.setShortcut(HotkeyController::kAnsiShortcutName, HotkeyController::defaultKey());
    }

    static void setMode(RecordingMode mode) {
        QSettings(AppState::kSettingsName, AppState::kSettingsName)
            .setValue(DictationSettings::kRecordingModeKey, DictationSettings::toString(mode));
    }

    // Only the event list is reset; whether the key is held carries over from one call to the
    // next. No event loop runs, so the handlers must have been called by the time command()
    // returns.
    QStringList run(std::initializer_list<PttCommand> commands) {
        events_.clear();
        for (const PttCommand command : commands) facility_.command(command);
        return events_;
    }

    CommandShortcutFacility facility_;
    QStringList events_;
};

TEST_F(CommandShortcutFacilityTest, StartAndStopArePressAndReleaseOnce) {
    using enum PttCommand;
    // The repeated start finds the key already held and the repeated stop finds it released, so
    // four commands give two events.
    EXPECT_EQ(run({start, start, stop, stop}), QStringList({"pushToTalkISO down", "pushToTalkISO up"}));
    EXPECT_EQ(run({stop}), QStringList());
    EXPECT_FALSE(facility_.isHeld());
}

TEST_F(CommandShortcutFacilityTest, ToggleAlternatesInHoldModeAndTapsInToggleMode) {
    using enum PttCommand;
    EXPECT_EQ(run({toggle, toggle}), QStringList({"pushToTalkISO down", "pushToTalkISO up"}));
    // The facility already exists at this point, so it has to take up a changed mode without being
    // rebuilt. In toggle mode each command is a complete press and release, hence four events for
    // two commands.
    setMode(RecordingMode::toggle);
    EXPECT_EQ(run({toggle, toggle}), QStringList({"pushToTalkISO down", "pushToTalkISO up", "pushToTalkISO down",
                                                  "pushToTalkISO up"}));
}

TEST_F(CommandShortcutFacilityTest, CancelPressesTheCancelKeyAndLetsThePushToTalkKeyUp) {
    using enum PttCommand;
    // No recording: no cancel key bound, nothing to press.
    EXPECT_EQ(run({cancel}), QStringList());
    facility_.command(start);
    // Binding the cancel name imitates a recording under way; without a binding, cancel presses
    // nothing.
    ASSERT_TRUE(facility_.setTemporaryShortcut(HotkeyController::kCancelShortcutName, KeyShortcut{1, Qt::NoModifier}));
    // The start's press is missing from the list because run() clears it first. The push-to-talk
    // release comes last: ahead of the cancel, hold mode would take it as an ordinary stop.
    EXPECT_EQ(run({cancel}),
              QStringList({"cancelRecording down", "cancelRecording up", "pushToTalkISO up"}));
    EXPECT_FALSE(facility_.isHeld());
    // The next start begins afresh.
    EXPECT_EQ(run({start}), QStringList({"pushToTalkISO down"}));
}

TEST_F(CommandShortcutFacilityTest, BindingsAreStoredForTheNextStart) {
    const KeyShortcut f8{66, Qt::ControlModifier};
    facility_.setShortcut(HotkeyController::kIsoShortcutName, f8);
    // A second facility, given nothing by the first, must find the binding by itself.
    CommandShortcutFacility later;
    EXPECT_EQ(later.shortcut(HotkeyController::kIsoShortcutName), f8);
    EXPECT_EQ(later.state(HotkeyController::kIsoShortcutName), ShortcutState::active);
}

}  // namespace
}  // namespace vesperly
