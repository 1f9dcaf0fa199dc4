#pragma once

#include <QString>
#include <Qt>
#include <chrono>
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

/// Whether a bound combination reaches the application.
enum class ShortcutState {
    active,       ///< the combination is the application's
    taken,        ///< another application holds it; the facility keeps trying
    unavailable,  ///< the facility cannot take system-wide keys at all (no display)
};

/// System-wide named shortcuts with separate key-down and key-up handlers.
///
/// Thread-safety: used on the GUI thread only; handlers run on the GUI thread.
class ShortcutFacility {
public:
    /// Receives the time of the key event, in milliseconds of a clock that only
    /// the differences of (the display server's event time on X11).
    using Handler = std::function<void(std::chrono::milliseconds eventTime)>;
    /// Receives the combination the user chose, or nullopt when picking was
    /// cancelled or failed.
    using PickHandler = std::function<void(const std::optional<KeyShortcut>& chosen)>;

    virtual ~ShortcutFacility() = default;

    /// Binds `name` to `shortcut` (or unbinds it with nullopt). From then on the
    /// combination is active system-wide whatever window has focus; the facility
    /// keeps the binding in its own storage. Several names may share one
    /// combination; each press and release of it is then delivered once, to the
    /// handlers of the name that was bound to it first.
    ///
    /// A held combination is reported as one press and one release, and the
    /// release is delivered even when another client takes the keyboard while
    /// the key is down (the facility follows the key's real state).
    virtual void setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) = 0;

    /// Like setShortcut, but not stored, and never retried: for keys taken for a
    /// moment (Esc while recording). False when the combination cannot be had.
    virtual bool setTemporaryShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) = 0;

    /// The combination bound to `name`, if any.
    virtual std::optional<KeyShortcut> shortcut(const QString& name) const = 0;

    /// Whether the combination of `name` reaches the application (unbound names
    /// read as active). A combination another application holds is tried again
    /// periodically and whenever it is pressed, until it is had.
    virtual ShortcutState state(const QString& name) const = 0;

    /// Called (on the GUI thread) whenever the state of a binding changes.
    virtual void setStateHandler(std::function<void()> handler) = 0;

    /// The combination as users read it on their keyboard layout, e.g. "`",
    /// "F8" or "Ctrl+Alt+D".
    virtual QString displayName(const KeyShortcut& shortcut) const = 0;

    /// Lets the user choose a combination (a single key, a modifier alone, or
    /// modifiers with a key) and hands it to `done` once; Esc cancels. The
    /// facility may show its own dialog for it. Picking again replaces a pick
    /// that is under way (its handler gets nullopt).
    virtual void pickShortcut(PickHandler done) = 0;

    /// Ends a pick under way; its handler gets nullopt.
    virtual void cancelPicking() = 0;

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
