/*
 * Checks two parts of dictation setup: which paste chord a window gets from its instance and class
 * names, and what the settings load as when stored values are unusable. The chord test only
 * compares return values against a table. The settings test writes to a QSettings store that
 * DictationSettings::load() reads, so it clears that store before its first check and again at the
 * end.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include "core/AppState.h"
#include "core/DictationSettings.h"
#include "core/PasteChord.h"

namespace vesperly::testing {
namespace {

TEST(PasteChordTest, TheTerminalListPicksTheChord) {
    // An entry is a name with an optional chord after '='. Stray spaces and letter case must not
    // matter, so " Kitty " matches "kitty". The chord in "weird=meta+q" is not a supported one,
    // and "=x" has no name, so it must not match a window whose names are both empty.
    const QStringList list = {QStringLiteral("xterm=Shift+Insert"), QStringLiteral(" Kitty "),
                              QStringLiteral("odd = ctrl + v"), QStringLiteral("weird=meta+q"), QStringLiteral("=x")};
    struct Case {
        const char* instance;
        const char* className;
        PasteChord chord;
    };
    // Either name is enough for a match, as the rows with one empty name show. A listed terminal
    // without a usable chord gets ctrlShiftV; a window that matches no entry gets ctrlV.
    const Case cases[] = {
        {"xterm", "XTerm", PasteChord::shiftInsert},
        {"kitty", "kitty", PasteChord::ctrlShiftV},
        {"KITTY", "", PasteChord::ctrlShiftV},
        {"", "Kitty", PasteChord::ctrlShiftV},
        {"odd", "Odd", PasteChord::ctrlV},
        {"weird", "Weird", PasteChord::ctrlShiftV},
        {"gedit", "Gedit", PasteChord::ctrlV},
        {"", "", PasteChord::ctrlV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(pasteChordFor(list, QString::fromLatin1(c.instance), QString::fromLatin1(c.className)), c.chord);
    }
    // The built-in list knows the common terminals.
    const QStringList builtIn = DictationSettings::defaultTerminalClasses();
    EXPECT_EQ(pasteChordFor(builtIn, "gnome-terminal-server", "Gnome-terminal"), PasteChord::ctrlShiftV);
    EXPECT_EQ(pasteChordFor(builtIn, "konsole", "konsole"), PasteChord::ctrlShiftV);
    EXPECT_EQ(pasteChordFor(builtIn, "xterm", "XTerm"), PasteChord::shiftInsert);
    EXPECT_EQ(pasteChordFor(builtIn, "firefox", "Firefox"), PasteChord::ctrlV);
}

TEST(DictationSettingsTest, UnreadableValuesReadAsDefaults) {
    QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
    settings.clear();
    EXPECT_EQ(DictationSettings::load(), DictationSettings());
    // The first three values cannot be used, so paste, hold and 300 are expected in their place.
    // The fourth is a single string where a list belongs, and must load as a list of one.
    settings.setValue(DictationSettings::kInsertionModeKey, "teleport");
    settings.setValue(DictationSettings::kRecordingModeKey, 3);
    settings.setValue(DictationSettings::kMaxRecordingSecondsKey, "soon");
    settings.setValue(DictationSettings::kTerminalClassesKey, "myterm");
    const DictationSettings loaded = DictationSettings::load();
    EXPECT_EQ(loaded.insertionMode, InsertionMode::paste);
    EXPECT_EQ(loaded.recordingMode, RecordingMode::hold);
    EXPECT_EQ(loaded.maxRecordingSeconds, 300);
    EXPECT_EQ(loaded.terminalClasses, QStringList{"myterm"});
    // A readable number that is too small is raised to the minimum, not replaced by the default:
    // -5 gives 1, not 300.
    settings.setValue(DictationSettings::kMaxRecordingSecondsKey, -5);
    EXPECT_EQ(DictationSettings::load().maxRecordingSeconds, 1);
    settings.clear();
}

}  // namespace
}  // namespace vesperly::testing
