#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "core/ShortcutFacility.h"

namespace vesperly {

/// One entry of the desktop portal's shortcut lists (D-Bus `(sa{sv})`): the
/// application's id for the shortcut and its properties ("description",
/// "preferred_trigger" when binding; "description", "trigger_description" in
/// the portal's answers).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

/// Registers QList<PortalShortcut> with Qt D-Bus (as `a(sa{sv})`); idempotent.
void registerPortalShortcutTypes();

/// The list a portal sent in `value` (a result or signal argument), or nullopt
/// when it is not an `a(sa{sv})`.
std::optional<QList<PortalShortcut>> portalShortcutsOf(const QVariant& value);

/// `shortcut` as a trigger of the XDG shortcuts format: modifiers CTRL, ALT,
/// SHIFT, LOGO joined by "+" before the key's keysym name on the keyboard
/// layout of the environment (XKB_DEFAULT_*, else US): "grave", "F8",
/// "CTRL+ALT+d". Empty when the key has no symbol.
QString preferredTrigger(const KeyShortcut& shortcut);

}  // namespace vesperly

Q_DECLARE_METATYPE(vesperly::PortalShortcut)
