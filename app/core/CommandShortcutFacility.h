#pragma once

#include <QObject>
#include <QStringList>
#include <chrono>
#include <map>
#include <vector>

#include "core/PttCommand.h"
#include "core/ShortcutFacility.h"

namespace vesperly {

/// Named shortcuts for sessions where the application cannot take keys itself
/// (Wayland without the desktop portal's global shortcuts): the desktop's own
/// key bindings run `vesperly --ptt start|stop|toggle|cancel`, and each command
/// arrives here as a press or release of the push-to-talk key.
///
/// - start: the key goes down (ignored while it is down already);
/// - stop: the key goes up (ignored while it is up);
/// - toggle: for one binding that fires on press only. With the stored
///   recording mode "hold" the key goes down, or up when it is down; with
///   "toggle" each command is a whole press and release, as a tap of the key;
/// - cancel: a press and release of the cancel key (bound while a recording
///   runs), and the push-to-talk key goes up if it was down, so the next start
///   begins afresh. Nothing to cancel is logged and changes nothing.
///
/// Every command is logged. The push-to-talk key's events go to the handlers
/// of HotkeyController's push-to-talk name bound first; the cancel key's to
/// its cancel name. Bindings are stored (ShortcutStore) but nothing is
/// grabbed: every state is `active`, as the desktop holds the key. Picking a
/// key ends at once with nullopt (the key is chosen in the desktop's own
/// settings), and a tap character cannot be typed.
///
/// Thread-safety: GUI thread only; handlers run there, from command().
class CommandShortcutFacility final : public ShortcutFacility {
public:
    CommandShortcutFacility();
    ~CommandShortcutFacility() override;

    CommandShortcutFacility(const CommandShortcutFacility&) = delete;
    CommandShortcutFacility& operator=(const CommandShortcutFacility&) = delete;

    /// Acts on one command as described above.
    void command(PttCommand command);

    /// The push-to-talk key goes down (true) or up (false) as another source
    /// of the desktop's key reports it (the desktop portal's shortcut): like
    /// start and stop, without their log line; a press while the key is down
    /// and a release while it is up change nothing.
    void setKeyDown(bool down);

    /// Whether the push-to-talk key is down (a start without its stop).
    bool isHeld() const noexcept { return held_; }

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
    void bind(const QString& name, const std::optional<KeyShortcut>& shortcut);
    /// The first-bound of `names`, or an empty string when none is bound.
    QString firstBound(const QStringList& names) const;
    void press();
    void release();
    void deliver(const std::map<QString, std::vector<Handler>>& handlers, const QString& name);

    std::map<QString, KeyShortcut> bindings_;
    QStringList bindingOrder_;
    std::map<QString, std::vector<Handler>> downHandlers_;
    std::map<QString, std::vector<Handler>> upHandlers_;
    bool held_ = false;
    /// The name whose handlers got the press, so the release goes to the same.
    QString heldName_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    /// Receives the queued answer of pickShortcut(); gone with the facility.
    QObject receiver_;
};

}  // namespace vesperly
