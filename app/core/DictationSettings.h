#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>

namespace vesperly {

namespace Dictation {
Q_NAMESPACE

/// How a transcript reaches the focused window.
enum class InsertionMode {
    paste,        ///< clipboard + Ctrl+V (Ctrl+Shift+V in terminal emulators)
    type,         ///< one synthetic key press per character
    shiftInsert,  ///< clipboard and primary selection + Shift+Insert
};
Q_ENUM_NS(InsertionMode)

/// What the push-to-talk key does.
enum class RecordingMode {
    hold,    ///< record while the key is held down
    toggle,  ///< one press starts, the next press stops
};
Q_ENUM_NS(RecordingMode)

}  // namespace Dictation

using Dictation::InsertionMode;
using Dictation::RecordingMode;

/// The user's dictation choices, stored in the application's settings
/// (QSettings "Vesperly") under the keys below. Absent or unreadable values
/// read as the defaults; nothing is written back unless the user changes it.
///
/// A plain value; load() and store() touch QSettings and are GUI-thread calls.
struct DictationSettings {
    static inline const QString kInsertionModeKey = QStringLiteral("insertionMode");
    static inline const QString kRestoreClipboardKey = QStringLiteral("restoreClipboard");
    static inline const QString kTerminalClassesKey = QStringLiteral("terminalClasses");
    static inline const QString kSpaceBetweenDictationsKey = QStringLiteral("spaceBetweenDictations");
    static inline const QString kRecordingModeKey = QStringLiteral("recordingMode");
    static inline const QString kMaxRecordingSecondsKey = QStringLiteral("maxRecordingSeconds");

    static constexpr int kDefaultMaxRecordingSeconds = 300;
    /// The smallest limit that still records something worth transcribing.
    static constexpr int kShortestMaxRecordingSeconds = 1;

    InsertionMode insertionMode = InsertionMode::paste;
    /// Put the clipboard's previous content back once the paste has been taken.
    bool restoreClipboard = true;
    /// Terminal emulators, where Ctrl+V is a control character: window classes
    /// (WM_CLASS instance or class name, any case), each optionally with the
    /// chord it pastes with ("xterm=Shift+Insert"); Ctrl+Shift+V otherwise.
    /// See pasteChordFor().
    QStringList terminalClasses = defaultTerminalClasses();
    /// Start a dictation with a space when it follows another one into the same
    /// window shortly after.
    bool spaceBetweenDictations = true;
    RecordingMode recordingMode = RecordingMode::hold;
    /// A recording stops (and is transcribed) after this long.
    int maxRecordingSeconds = kDefaultMaxRecordingSeconds;

    /// The terminal emulators known, with how they paste.
    static QStringList defaultTerminalClasses();

    static DictationSettings load();
    /// Writes the values that differ from `before`, so what the user never
    /// changed keeps following the defaults of later versions.
    void storeChanges(const DictationSettings& before) const;

    /// The stored text of a mode ("paste", "type", "shiftInsert"; "hold", "toggle").
    static QString toString(InsertionMode mode);
    static QString toString(RecordingMode mode);

    bool operator==(const DictationSettings&) const = default;
};

}  // namespace vesperly
