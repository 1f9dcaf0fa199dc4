#pragma once

#include <QAbstractNativeEventFilter>
#include <QString>
#include <QStringList>
#include <map>
#include <set>
#include <vector>

#include "core/ShortcutFacility.h"

namespace vesperly {

/// System-wide named shortcuts on X11.
///
/// Bindings are kept in the application's settings (group "shortcuts") and
/// grabbed again at construction. Each distinct key combination is grabbed once
/// on the root window, under every combination of the CapsLock and NumLock
/// masks, so it works whatever the lock keys say. Detectable auto-repeat is
/// switched on, and a held key is reported as one press and one release: the
/// repeated presses in between are swallowed. A combination another client has
/// grabbed already cannot be had; that is written to the log as an error.
/// Several names may share one combination; its events go to the handlers of
/// the name bound to it first (binding a name again moves it last).
///
/// typeTapCharacter() types the bound key itself (not the given character): the
/// grab is lifted for that moment, so the focused window gets the character the
/// active keyboard layout gives for that key.
///
/// Without an X11 connection (another platform plugin) bindings are stored but
/// nothing is grabbed, and the log says so once.
///
/// Thread-safety: GUI thread only; handlers run there, from Qt's event
/// processing.
class X11ShortcutFacility final : public ShortcutFacility, private QAbstractNativeEventFilter {
public:
    /// Settings group holding the bindings.
    static inline const QString kSettingsGroup = QStringLiteral("shortcuts");

    X11ShortcutFacility();
    ~X11ShortcutFacility() override;

    X11ShortcutFacility(const X11ShortcutFacility&) = delete;
    X11ShortcutFacility& operator=(const X11ShortcutFacility&) = delete;

    void setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) override;
    std::optional<KeyShortcut> shortcut(const QString& name) const override;
    /// What the key types on the active layout without Shift ("`", "q"), the
    /// accent of a dead key ("^"), or the key symbol's name ("F9"), after the
    /// modifiers ("Ctrl+F9"); "key <code>" without a display.
    QString displayName(const KeyShortcut& shortcut) const override;
    void addKeyDownHandler(const QString& name, Handler handler) override;
    void addKeyUpHandler(const QString& name, Handler handler) override;
    void typeTapCharacter(const QString& name, const QString& character) override;

private:
    /// An X key code with core modifier bits (without the lock masks).
    struct Grab {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        auto operator<=>(const Grab&) const = default;
    };

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    void loadStoredBindings();
    void store(const QString& name, const std::optional<KeyShortcut>& shortcut) const;
    /// Grabs what the bindings need and releases what they no longer need.
    void updateGrabs();
    bool grab(const Grab& combination);
    void ungrab(const Grab& combination);
    static Grab grabFor(const KeyShortcut& shortcut);
    /// The first-bound name whose combination is `combination`.
    const QString* ownerOf(const Grab& combination) const;

    std::map<QString, KeyShortcut> bindings_;
    QStringList bindingOrder_;
    std::map<QString, std::vector<Handler>> downHandlers_;
    std::map<QString, std::vector<Handler>> upHandlers_;
    std::set<Grab> grabbed_;
    std::set<Grab> held_;
    bool x11Available_ = false;
};

}  // namespace vesperly
