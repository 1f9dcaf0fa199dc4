#pragma once

#include <QString>
#include <memory>

#include "platform/ChordSender.h"
#include "platform/DesktopPortal.h"

namespace vesperly {

/// Key presses through the desktop portal's remote-desktop keyboard
/// (org.freedesktop.portal.RemoteDesktop), for desktops without a
/// virtual-keyboard protocol (GNOME, KDE Plasma).
///
/// ask() opens a session for the keyboard alone that persists until the user
/// revokes it (persist_mode 2): the first time the desktop shows its dialog;
/// afterwards the restore token kept in the application's settings starts it
/// without one. Each start's new token replaces the stored one (a token serves
/// once). The token is a capability: it is stored, never logged.
///
/// Thread-safety: GUI thread only.
class PortalKeyboard final : public ChordSender {
public:
    static inline const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
    /// The settings key of the restore token.
    static inline const QString kRestoreTokenKey = QStringLiteral("portal/remoteDesktopRestoreToken");
    /// The KEYBOARD bit of the portal's device types.
    static constexpr uint kKeyboardDevice = 1;

    /// `portal` offers kInterface at `version` (at least 1); nothing is asked
    /// before ask().
    PortalKeyboard(std::shared_ptr<DesktopPortal> portal, uint version);
    ~PortalKeyboard() override;

    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    /// Starts the session unless one runs or is being started; logged. After
    /// a refusal this asks again (the user asked for it).
    void ask();

    /// Whether the session runs with a keyboard.
    bool works() override;
    /// Sends the chord's key codes (press in order, release in reverse) with
    /// NotifyKeyboardKeycode; true when all were queued on the bus.
    bool send(PasteChord chord) override;

private:
    enum class Phase { idle, asking, started, failed };

    void sessionCreated(const PortalResponse& response);
    void devicesSelected(const PortalResponse& response);
    void started(const PortalResponse& response);
    void fail(const QString& reason);
    void closeSession();
    bool key(unsigned code, bool down);

    std::shared_ptr<DesktopPortal> portal_;
    uint version_;
    Phase phase_ = Phase::idle;
    QString session_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vesperly
