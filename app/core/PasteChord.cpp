/*
 * Picks the paste keystroke for a window from the user's terminal list, then turns it into key
 * codes or display text. The first entry that names the window decides, so order matters when
 * entries overlap.
 */
#include "core/PasteChord.h"

#include <linux/input-event-codes.h>

namespace vesperly {

namespace {

PasteChord chordOf(QString text) {
    // Inner spaces go too, so " Shift + Insert" compares as "Shift+Insert".
    text.remove(u' ');
    if (text.compare(QStringLiteral("shift+insert"), Qt::CaseInsensitive) == 0) return PasteChord::shiftInsert;
    if (text.compare(QStringLiteral("ctrl+v"), Qt::CaseInsensitive) == 0) return PasteChord::ctrlV;
    return PasteChord::ctrlShiftV;
}

}  // namespace

PasteChord pasteChordFor(const QStringList& terminalEntries, const QString& instanceName, const QString& className) {
    for (const QString& entry : terminalEntries) {
        const qsizetype equals = entry.indexOf(u'=');
        // Without "=", equals is -1 and left(-1) yields the whole entry.
        const QString name = entry.left(equals).trimmed();
        // An empty name would otherwise match a window whose class is empty.
        if (name.isEmpty()) continue;
        if (name.compare(instanceName, Qt::CaseInsensitive) != 0 && name.compare(className, Qt::CaseInsensitive) != 0)
            continue;
        return equals < 0 ? PasteChord::ctrlShiftV : chordOf(entry.mid(equals + 1));
    }
    return PasteChord::ctrlV;
}

std::vector<unsigned> keyCodesOf(PasteChord chord) {
    switch (chord) {
        case PasteChord::ctrlV: return {KEY_LEFTCTRL, KEY_V};
        case PasteChord::ctrlShiftV: return {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V};
        case PasteChord::shiftInsert: return {KEY_LEFTSHIFT, KEY_INSERT};
    }
    // Reached only by a value outside the enumerators.
    return {};
}

QString toString(PasteChord chord) {
    switch (chord) {
        case PasteChord::ctrlV: return QStringLiteral("Ctrl+V");
        case PasteChord::ctrlShiftV: return QStringLiteral("Ctrl+Shift+V");
        case PasteChord::shiftInsert: return QStringLiteral("Shift+Insert");
    }
    return {};
}

}  // namespace vesperly
