#pragma once

#include <QAbstractNativeEventFilter>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/ShortcutFacility.h"
#include "core/ShortcutStore.h"
#include "platform/X11KeyPicker.h"

namespace vesperly {

/// System-wide named shortcuts on X11.
///
/// Bindings are kept in the application's settings (group "shortcuts") and
/// grabbed again at construction. Each distinct key combination is grabbed once
/// on the root window, under every combination of the CapsLock and NumLock
/// masks, so it works whatever the lock keys say. Detectable auto-repeat is
/// switched on, and a held key is reported as one press and one release: the
/// repeated presses in between are swallowed. While a combination is held the
/// facility follows the key's real state (the server's keymap, every
/// kFollowInterval): when another client takes the keyboard and swallows the
/// release, the release is delivered all the same.
///
/// A combination another client has grabbed already cannot be had: that is
/// written to the log as an error, the name's state becomes `taken`, and the
/// grab is tried again every kRetryInterval and whenever the key goes down,
/// until it is had (then the state is `active` again). Every change of state
/// reaches the state handler.
///
/// Several names may share one combination; its events go to the handlers of
/// the name bound to it first (binding a name again moves it last).
///
/// typeTapCharacter() types the bound key itself (not the given character): the
/// grab is lifted for that moment, so the focused window gets the character the
/// active keyboard layout gives for that key. pickShortcut() takes the keyboard
/// for the moment (X11KeyPicker).
///
/// Without an X11 connection (another platform plugin) bindings are stored but
/// nothing is grabbed, every state is `unavailable`, and the log says so once.
///
/// Thread-safety: GUI thread only; handlers run there, from Qt's event
/// processing and the facility's timers.
class X11ShortcutFacility final : public ShortcutFacility, private QAbstractNativeEventFilter {
public:
    /// Settings group holding the bindings.
    static inline const QString kSettingsGroup = ShortcutStore::kSettingsGroup;
    static constexpr std::chrono::milliseconds kFollowInterval{50};
    static constexpr std::chrono::milliseconds kConflictPollInterval{100};
    static constexpr std::chrono::milliseconds kRetryInterval{3000};

    X11ShortcutFacility();
    ~X11ShortcutFacility() override;

    X11ShortcutFacility(const X11ShortcutFacility&) = delete;
    X11ShortcutFacility& operator=(const X11ShortcutFacility&) = delete;

    void setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) override;
    bool setTemporaryShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) override;
    std::optional<KeyShortcut> shortcut(const QString& name) const override;
    ShortcutState state(const QString& name) const override;
    void setStateHandler(std::function<void()> handler) override;
    QString displayName(const KeyShortcut& shortcut) const override;
    void pickShortcut(PickHandler done) override;
    void cancelPicking() override;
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
    /// A held combination: when it went down, by the server's clock and ours.
    struct Held {
        std::chrono::milliseconds serverTime{0};
        std::chrono::steady_clock::time_point localTime;
        /// The keymap showed the key up once; the next look delivers the release.
        bool seenUp = false;
    };
    using Keymap = std::array<std::uint8_t, 32>;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    void bind(const QString& name, const std::optional<KeyShortcut>& shortcut);
    void loadStoredBindings();
    void store(const QString& name, const std::optional<KeyShortcut>& shortcut) const;
    /// Grabs what the bindings need and releases what they no longer need.
    void updateGrabs();
    bool grab(const Grab& combination, bool report);
    void ungrab(const Grab& combination);
    static Grab grabFor(const KeyShortcut& shortcut);
    /// The first-bound name whose combination is `combination`.
    const QString* ownerOf(const Grab& combination) const;
    bool isTemporary(const Grab& combination) const;

    void press(const Grab& combination, std::chrono::milliseconds time);
    void release(const Grab& combination, std::chrono::milliseconds time);
    /// The server's clock as a growing count (its 32-bit time wraps every 49 days).
    std::chrono::milliseconds serverTime(std::uint32_t time);
    std::optional<Keymap> queryKeymap() const;
    void followHeldKeys();
    void retryTakenGrabs();
    void setTaken(const Grab& combination, bool taken);

    std::map<QString, KeyShortcut> bindings_;
    std::map<QString, KeyShortcut> temporary_;
    QStringList bindingOrder_;
    std::map<QString, std::vector<Handler>> downHandlers_;
    std::map<QString, std::vector<Handler>> upHandlers_;
    std::set<Grab> grabbed_;
    std::set<Grab> taken_;
    std::map<Grab, Held> held_;
    std::function<void()> stateHandler_;
    X11KeyPicker picker_;
    QTimer followTimer_;
    QTimer conflictTimer_;
    std::chrono::steady_clock::time_point lastRetry_;
    /// Keys of taken combinations that were down at the last look.
    std::set<unsigned> takenKeysDown_;
    std::optional<std::uint32_t> lastServerTime_;
    std::chrono::milliseconds serverClock_{0};
    bool x11Available_ = false;
};

}  // namespace vesperly
