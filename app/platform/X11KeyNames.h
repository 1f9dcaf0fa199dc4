#pragma once

#include <QString>

#include "core/ShortcutFacility.h"

typedef struct _XDisplay Display;

namespace vesperly::x11 {

/// The name users read on their keys for `shortcut` under the display's
/// current keyboard layout: modifiers first ("Ctrl+Alt+D"), the character a
/// key types ("`", "Ä"), or the key's name ("F8", "Right Ctrl", "Space").
/// Without a display, the Linux key code ("key 41").
///
/// Thread-safety: GUI thread only (Qt's X connection).
QString keyDisplayName(Display* display, const KeyShortcut& shortcut);

}  // namespace vesperly::x11
