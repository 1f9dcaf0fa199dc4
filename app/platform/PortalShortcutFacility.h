#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "core/CommandShortcutFacility.h"
#include "core/ShortcutFacility.h"
#include "platform/DesktopPortal.h"

namespace vesperly {

/// The push-to-talk key as a global shortcut of the desktop portal
/// (org.freedesktop.portal.GlobalShortcuts), with the control command beside it.
///
/// At construction it opens a shortcuts session and lists the session's
/// shortcuts; when "push-to-talk" is not among them (the first start, or the
/// user removed it) it binds it, described as "Push to talk", with the bound
/// push-to-talk key as the preferred trigger. The desktop shows its own dialog
/// for that and keeps the binding, so later starts ask nothing. Activated is a
/// press of the push-to-talk key, Deactivated its release (delivered through
/// the command facility, which holds the bindings and handlers, so the control
/// command keeps working and a press is never delivered twice).
///
/// When the portal refuses or fails, its session closes or it leaves the bus,
/// the key is the control command alone: one log line says why, a held key is
/// released, and backendName() reads "control command" (the state handler is
/// told). Signals are taken from the portal only, for this session and
/// shortcut only; anything else is ignored with a log line.
///
/// Thread-safety: GUI thread only.
class PortalShortcutFacility final : public ShortcutFacility {
public:
    static inline const QString kShortcutId = QStringLiteral("push-to-talk");
    static inline const QString kDescription = QStringLiteral("Push to talk");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

    /// `portal` offers kInterface at `version` (at least 1).
    PortalShortcutFacility(std::shared_ptr<DesktopPortal> portal, uint version);
    ~PortalShortcutFacility() override;

    PortalShortcutFacility(const PortalShortcutFacility&) = delete;
    PortalShortcutFacility& operator=(const PortalShortcutFacility&) = delete;

    /// The facility `vesperly --ptt` commands go to; owned by this one.
    CommandShortcutFacility* commands() const noexcept { return commands_.get(); }

    /// "desktop portal" while the portal's shortcut is in use or being set up,
    /// "control command" once it is not.
    QString backendName() const;
    /// Whether the desktop confirmed the shortcut.
    bool isBound() const noexcept { return phase_ == Phase::bound; }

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
    enum class Phase { starting, binding, bound, fallback };

    void sessionCreated(const PortalResponse& response);
    void listed(const PortalResponse& response);
    void bindShortcut();
    void bound(const PortalResponse& response);
    /// Takes the desktop's answer about our shortcut; false when it is absent.
    bool takeShortcuts(const QVariant& list);
    void keySignal(const QDBusMessage& message, bool down);
    void fallBack(const QString& reason);
    /// Runs `step` only while this facility exists.
    template <typename F>
    auto guarded(F step);

    std::shared_ptr<DesktopPortal> portal_;
    uint version_;
    std::unique_ptr<CommandShortcutFacility> commands_;
    Phase phase_ = Phase::starting;
    QString session_;
    QString triggerDescription_;
    std::function<void()> stateHandler_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vesperly
