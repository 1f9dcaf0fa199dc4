/*
 * Turns a shortcut into the label a user reads. keyDisplayName() writes the modifiers and hands
 * the X key code to keyName(), which tries the fixed table, then the character the key types, then
 * the X name of the keysym. Where no name is found, the label shows the Linux key code.
 */
#include "platform/X11KeyNames.h"

#include <xkbcommon/xkbcommon.h>

#include <map>

// Xlib defines macros (Bool, Status, ...) that clash with Qt names: after Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vesperly::x11 {

namespace {

// Shortcuts hold Linux evdev codes, and X key codes are 8 higher: the offset is added before
// asking X and taken off again for display.
constexpr int kEvdevOffset = 8;

/// Keys whose keysym names read poorly.
QString namedKey(KeySym symbol) {
    static const std::map<KeySym, const char*> names = {
        {XK_Control_L, "Left Ctrl"},    {XK_Control_R, "Right Ctrl"},   {XK_Alt_L, "Left Alt"},
        {XK_Alt_R, "Right Alt"},        {XK_ISO_Level3_Shift, "AltGr"}, {XK_Shift_L, "Left Shift"},
        {XK_Shift_R, "Right Shift"},    {XK_Super_L, "Left Super"},     {XK_Super_R, "Right Super"},
        {XK_Meta_L, "Left Meta"},       {XK_Meta_R, "Right Meta"},      {XK_Hyper_L, "Left Hyper"},
        {XK_Hyper_R, "Right Hyper"},    {XK_Caps_Lock, "Caps Lock"},    {XK_Num_Lock, "Num Lock"},
        {XK_Scroll_Lock, "Scroll Lock"}, {XK_space, "Space"},           {XK_Escape, "Esc"},
        {XK_Return, "Enter"},           {XK_KP_Enter, "Keypad Enter"},  {XK_BackSpace, "Backspace"},
        {XK_Tab, "Tab"},                {XK_Menu, "Menu"},              {XK_Print, "Print"},
        {XK_Pause, "Pause"},            {XK_Insert, "Insert"},          {XK_Delete, "Delete"},
        {XK_Home, "Home"},              {XK_End, "End"},                {XK_Prior, "Page Up"},
        {XK_Next, "Page Down"},         {XK_Left, "Left"},              {XK_Right, "Right"},
        {XK_Up, "Up"},                  {XK_Down, "Down"},
    };
    // An empty result means "not in the table" and sends keyName() on to its next attempt.
    const auto found = names.find(symbol);
    return found == names.end() ? QString() : QString::fromLatin1(found->second);
}

QString keyName(Display* display, unsigned keycode) {
    // Level 0 is the symbol without Shift, so on a US layout Shift and the 2 key read "Shift+2",
    // not "Shift+@".
    const KeySym symbol = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
    if (symbol == NoSymbol) return QStringLiteral("key %1").arg(keycode - kEvdevOffset);
    // The table comes before the character test because Delete converts to the invisible U+007F,
    // which would pass that test.
    if (QString named = namedKey(symbol); !named.isEmpty()) return named;
    // The conversion gives 0 for keys without a character, such as F8, which go on to their X
    // name. The bound also keeps out control characters and the space. Letters are shown as on the
    // key caps: "ä" becomes "Ä".
    if (const std::uint32_t character = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(symbol)); character > 0x20)
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(&character), 1).toUpper();
    const char* text = XKeysymToString(symbol);
    if (!text) return QStringLiteral("key %1").arg(keycode - kEvdevOffset);
    QString name = QString::fromLatin1(text);
    // Dead keys (dead_circumflex) are named after their accent.
    if (name.startsWith(QStringLiteral("dead_"))) name = name.mid(5);
    return name;
}

}  // namespace

QString keyDisplayName(Display* display, const KeyShortcut& shortcut) {
    QString prefix;
    // The order is fixed here, whatever order the keys were pressed in.
    if (shortcut.modifiers & Qt::ControlModifier) prefix += QStringLiteral("Ctrl+");
    if (shortcut.modifiers & Qt::AltModifier) prefix += QStringLiteral("Alt+");
    if (shortcut.modifiers & Qt::ShiftModifier) prefix += QStringLiteral("Shift+");
    if (shortcut.modifiers & Qt::MetaModifier) prefix += QStringLiteral("Super+");
    // keyCode is an evdev code already, so nothing is subtracted: 41 gives "key 41", as X code 49
    // does in keyName().
    if (!display) return prefix + QStringLiteral("key %1").arg(shortcut.keyCode);
    return prefix + keyName(display, static_cast<unsigned>(shortcut.keyCode + kEvdevOffset));
}

}  // namespace vesperly::x11
