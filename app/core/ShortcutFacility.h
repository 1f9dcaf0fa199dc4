#pragma once

#include <QString>
#include <Qt>
#include <functional>
#include <optional>

namespace vesperly {

/// A key combination bound to a named shortcut.
struct KeyShortcut {
    /// A Linux input event code (linux/input-event-codes.h, e.g. KEY_GRAVE for the
    /// key below Esc), independent of the display server; an X11 facility maps it
    /// to its own key code (event code + 8).
    int keyCode = 0;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;

    bool operator==(const KeyShortcut&) const = default;
};

/// System-wide named shortcuts with separate key-down and key-up handlers.
///
/// Thread-safety: used on the GUI thread only; handlers run on the GUI thread.
class ShortcutFacility {
public:
    using Handler = std::function<void()>;

    virtual ~ShortcutFacility() = default;

    /// Binds `name` to `shortcut` (or unbinds it with nullopt). From then on the
    /// combination is active system-wide whatever window has focus; the facility
    /// keeps the binding in its own storage. Several names may share one
    /// combination; each press and release of it is then delivered once, to the
    /// handlers of the name that was bound to it first.
    virtual void setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) = 0;

    /// The combination bound to `name`, if any.
    virtual std::optional<KeyShortcut> shortcut(const QString& name) const = 0;

    /// The combination as users read it on their keyboard layout, e.g. "`",
    /// "F8" or "Ctrl+Alt+D".
    virtual QString displayName(const KeyShortcut& shortcut) const = 0;

    /// Adds a handler run each time the combination of `name` goes down.
    virtual void addKeyDownHandler(const QString& name, Handler handler) = 0;

    /// Adds a handler run each time the combination of `name` goes up.
    virtual void addKeyUpHandler(const QString& name, Handler handler) = 0;

    /// Types the character of `name`'s key into the focused window as one press
    /// and one release, as if the shortcut were not bound. `character` is the
    /// character the key carries on the reference layout; a facility that types
    /// through the active keyboard layout uses the key itself instead.
    virtual void typeTapCharacter(const QString& name, const QString& character) = 0;
};

}  // namespace vesperly
