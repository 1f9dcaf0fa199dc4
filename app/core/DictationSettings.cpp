/*
 * Moves the dictation choices between plain values and the application's QSettings. load() starts
 * from the struct's defaults and replaces them with what is stored and readable, while
 * storeChanges() compares against an earlier value and writes the fields that differ. Modes are
 * stored as the text toString() gives, and modeFrom() searches for that same text when reading, so
 * both directions share one spelling.
 */
#include "core/DictationSettings.h"

#include <QSettings>
#include <algorithm>

#include "core/AppState.h"

namespace vesperly {

namespace {

// QSettings cannot be copied; returning the temporary directly works because it is constructed in
// the caller's variable.
QSettings applicationSettings() { return QSettings(AppState::kSettingsName, AppState::kSettingsName); }

// Compares exactly, including case: "toggle" is found but "Toggle" gives the fallback, as does an
// absent value, which reads as empty text. A new mode must also be added to the list its caller in
// load() passes, or its stored text will read as the fallback.
template <typename Mode>
Mode modeFrom(const QVariant& stored, std::initializer_list<Mode> modes, Mode fallback) {
    const QString text = stored.toString();
    for (const Mode mode : modes)
        if (DictationSettings::toString(mode) == text) return mode;
    return fallback;
}

}  // namespace

QStringList DictationSettings::defaultTerminalClasses() {
    // Instance or class names as the terminals set them in WM_CLASS. The X
    // terminals of old paste the primary selection with Shift+Insert and take
    // Ctrl+Shift+V as a control character.
    return {
        QStringLiteral("xterm=Shift+Insert"), QStringLiteral("uxterm=Shift+Insert"),
        QStringLiteral("urxvt=Shift+Insert"), QStringLiteral("rxvt=Shift+Insert"),
        QStringLiteral("eterm=Shift+Insert"), QStringLiteral("gnome-terminal"),
        QStringLiteral("gnome-terminal-server"), QStringLiteral("kgx"),
        QStringLiteral("org.gnome.Console"), QStringLiteral("ptyxis"),
        QStringLiteral("konsole"),            QStringLiteral("yakuake"),
        QStringLiteral("xfce4-terminal"),     QStringLiteral("mate-terminal"),
        QStringLiteral("lxterminal"),         QStringLiteral("qterminal"),
        QStringLiteral("terminator"),         QStringLiteral("tilix"),
        QStringLiteral("guake"),              QStringLiteral("tilda"),
        QStringLiteral("sakura"),             QStringLiteral("terminology"),
        QStringLiteral("alacritty"),          QStringLiteral("kitty"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("st"),
        QStringLiteral("st-256color"),        QStringLiteral("foot"),
        QStringLiteral("cool-retro-term"),    QStringLiteral("deepin-terminal"),
        QStringLiteral("contour"),            QStringLiteral("tabby"),
        QStringLiteral("hyper"),              QStringLiteral("com.raggesilver.BlackBox"),
        QStringLiteral("termite"),
    };
}

DictationSettings DictationSettings::load() {
    const QSettings settings = applicationSettings();
    DictationSettings loaded;
    loaded.insertionMode = modeFrom(settings.value(kInsertionModeKey),
                                    {InsertionMode::paste, InsertionMode::type, InsertionMode::shiftInsert},
                                    InsertionMode::paste);
    loaded.restoreClipboard = settings.value(kRestoreClipboardKey, true).toBool();
    // A stored empty list stays empty; the default terminals remain only when the key is absent.
    if (settings.contains(kTerminalClassesKey)) loaded.terminalClasses = settings.value(kTerminalClassesKey).toStringList();
    loaded.spaceBetweenDictations = settings.value(kSpaceBetweenDictationsKey, true).toBool();
    loaded.recordingMode =
        modeFrom(settings.value(kRecordingModeKey), {RecordingMode::hold, RecordingMode::toggle}, RecordingMode::hold);
    bool ok = false;
    const int seconds = settings.value(kMaxRecordingSecondsKey).toInt(&ok);
    // Absent or non-numeric values leave ok false and keep the default of 300. A number below the
    // minimum is raised to it, so 0 and -5 both become 1; there is no upper limit.
    if (ok) loaded.maxRecordingSeconds = std::max(seconds, kShortestMaxRecordingSeconds);
    return loaded;
}

// `before` is meant to be the value as it was before editing. If only recordingMode went from hold
// to toggle, only that key is written; a field set back to its default is written too, because it
// differs from `before`.
void DictationSettings::storeChanges(const DictationSettings& before) const {
    QSettings settings = applicationSettings();
    if (insertionMode != before.insertionMode) settings.setValue(kInsertionModeKey, toString(insertionMode));
    if (restoreClipboard != before.restoreClipboard) settings.setValue(kRestoreClipboardKey, restoreClipboard);
    if (terminalClasses != before.terminalClasses) settings.setValue(kTerminalClassesKey, terminalClasses);
    if (spaceBetweenDictations != before.spaceBetweenDictations)
        settings.setValue(kSpaceBetweenDictationsKey, spaceBetweenDictations);
    if (recordingMode != before.recordingMode) settings.setValue(kRecordingModeKey, toString(recordingMode));
    if (maxRecordingSeconds != before.maxRecordingSeconds) settings.setValue(kMaxRecordingSecondsKey, maxRecordingSeconds);
    settings.sync();
}

// These texts are the stored format, so changing one makes settings already saved with it read as
// the default.
QString DictationSettings::toString(InsertionMode mode) {
    switch (mode) {
        case InsertionMode::paste: return QStringLiteral("paste");
        case InsertionMode::type: return QStringLiteral("type");
        case InsertionMode::shiftInsert: return QStringLiteral("shiftInsert");
    }
    return {};
}

QString DictationSettings::toString(RecordingMode mode) {
    switch (mode) {
        case RecordingMode::hold: return QStringLiteral("hold");
        case RecordingMode::toggle: return QStringLiteral("toggle");
    }
    return {};
}

}  // namespace vesperly
