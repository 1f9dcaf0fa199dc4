/*
 * Reads and writes shortcut bindings in QSettings, one subgroup per name. Both functions build
 * their own settings object and enter the same group, so load() looks where store() writes.
 */
#include "core/ShortcutStore.h"

#include <QSettings>

#include "core/AppState.h"

namespace vesperly::ShortcutStore {

namespace {

QSettings applicationSettings() { return QSettings(AppState::kSettingsName, AppState::kSettingsName); }

}  // namespace

std::vector<std::pair<QString, KeyShortcut>> load() {
    std::vector<std::pair<QString, KeyShortcut>> bindings;
    QSettings settings = applicationSettings();
    settings.beginGroup(kSettingsGroup);
    for (const QString& name : settings.childGroups()) {
        bool ok = false;
        const int keyCode = settings.value(name + QStringLiteral("/keyCode")).toInt(&ok);
        // A missing or non-numeric key code leaves ok false; zero and negative codes are dropped
        // as well.
        if (!ok || keyCode <= 0) continue;
        const int modifiers = settings.value(name + QStringLiteral("/modifiers"), 0).toInt();
        bindings.emplace_back(name, KeyShortcut{keyCode, Qt::KeyboardModifiers(modifiers)});
    }
    return bindings;
}

void store(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    QSettings settings = applicationSettings();
    settings.beginGroup(kSettingsGroup);
    // Clears the name's whole subgroup first, which is all that unbinding needs; a new binding is
    // then written into an empty group.
    settings.remove(name);
    if (shortcut) {
        settings.setValue(name + QStringLiteral("/keyCode"), shortcut->keyCode);
        settings.setValue(name + QStringLiteral("/modifiers"), static_cast<int>(shortcut->modifiers.toInt()));
    }
}

}  // namespace vesperly::ShortcutStore
