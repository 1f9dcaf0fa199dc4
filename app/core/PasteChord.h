#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace vesperly {

/// The keystroke that makes a window paste.
enum class PasteChord {
    ctrlV,        ///< most applications (CLIPBOARD)
    ctrlShiftV,   ///< terminal emulators (CLIPBOARD), where Ctrl+V is a control character
    shiftInsert,  ///< X terminals of the old school (PRIMARY), and most other windows too
};

/// The chord for a window of class `instanceName`/`className` (WM_CLASS) in
/// paste mode, by the user's terminal list: each entry is a class name (either
/// half of WM_CLASS, any case), optionally followed by "=" and the chord that
/// terminal pastes with ("ctrl+shift+v", the default, "shift+insert" or
/// "ctrl+v", any case and spacing). A window no entry names gets Ctrl+V; an
/// entry whose chord cannot be read counts as Ctrl+Shift+V.
PasteChord pasteChordFor(const QStringList& terminalEntries, const QString& instanceName, const QString& className);

/// The Linux input event codes (linux/input-event-codes.h) of the chord's
/// keys in the order they go down: modifiers (left Ctrl, left Shift) first.
std::vector<unsigned> keyCodesOf(PasteChord chord);

/// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
QString toString(PasteChord chord);

}  // namespace vesperly
