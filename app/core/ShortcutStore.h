#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "core/ShortcutFacility.h"

namespace vesperly {

/// The named shortcut bindings kept in the application's settings (group
/// "shortcuts", one group per name with "keyCode" and "modifiers"), shared by
/// every shortcut facility so that a key chosen in one session type is kept in
/// the other.
///
/// Thread-safety: any thread (QSettings is reentrant); each call opens the
/// settings afresh.
namespace ShortcutStore {

inline const QString kSettingsGroup = QStringLiteral("shortcuts");

/// The stored bindings in the settings' order; entries without a valid key
/// code are skipped.
std::vector<std::pair<QString, KeyShortcut>> load();

/// Stores `shortcut` under `name`, or removes the name with nullopt.
void store(const QString& name, const std::optional<KeyShortcut>& shortcut);

}  // namespace ShortcutStore

}  // namespace vesperly
