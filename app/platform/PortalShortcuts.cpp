/*
 * Converts between the application's shortcut types and the forms the desktop portal uses. The
 * stream operators define how one list entry is written to and read from D-Bus, registration makes
 * them known to Qt, and portalShortcutsOf() registers first and then relies on them to read a
 * list. preferredTrigger() stands apart and only builds the text for a key.
 */
#include "platform/PortalShortcuts.h"

#include <QDBusMetaType>
#include <QStringList>
#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace vesperly {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the order operator<< writes them. D-Bus structures go by position, so both
// must change together.
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerPortalShortcutTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)registered;
}

std::optional<QList<PortalShortcut>> portalShortcutsOf(const QVariant& value) {
    registerPortalShortcutTypes();
    if (value.metaType() == QMetaType::fromType<QList<PortalShortcut>>()) return value.value<QList<PortalShortcut>>();
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const auto argument = value.value<QDBusArgument>();
    // The list is still encoded here, so its signature is checked before qdbus_cast reads it as
    // this type.
    if (argument.currentSignature() != QStringLiteral("a(sa{sv})")) return std::nullopt;
    return qdbus_cast<QList<PortalShortcut>>(argument);
}

QString preferredTrigger(const KeyShortcut& shortcut) {
    // xkbcommon fills unset names from XKB_DEFAULT_* and its built-in US layout.
    const std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                              &xkb_context_unref);
    if (!context) return {};
    const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    if (!keymap) return {};
    // A new state has no modifier pressed, so the key gives its plain symbol: on a US layout evdev
    // code 32 becomes 40 and yields d, and with Ctrl and Alt the result is CTRL+ALT+d.
    const std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()), &xkb_state_unref);
    if (!state) return {};
    // Key codes of XKB are evdev codes plus 8.
    const xkb_keysym_t symbol = xkb_state_key_get_one_sym(state.get(), static_cast<xkb_keycode_t>(shortcut.keyCode + 8));
    if (symbol == XKB_KEY_NoSymbol) return {};
    char name[64] = {};
    if (xkb_keysym_get_name(symbol, name, sizeof name) <= 0) return {};

    QStringList parts;
    if (shortcut.modifiers & Qt::ControlModifier) parts << QStringLiteral("CTRL");
    if (shortcut.modifiers & Qt::AltModifier) parts << QStringLiteral("ALT");
    if (shortcut.modifiers & Qt::ShiftModifier) parts << QStringLiteral("SHIFT");
    if (shortcut.modifiers & Qt::MetaModifier) parts << QStringLiteral("LOGO");
    parts << QString::fromUtf8(name);
    return parts.join(u'+');
}

}  // namespace vesperly
