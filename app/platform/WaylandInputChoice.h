#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "core/ShortcutFacility.h"
#include "platform/ChordSenderChain.h"

namespace vesperly {

class CommandShortcutFacility;
class DesktopPortal;
class WaylandConnection;

/// How the push-to-talk key arrives in a Wayland session.
struct WaylandShortcutChoice {
    std::unique_ptr<ShortcutFacility> facility;
    /// Where `vesperly --ptt` commands go; owned by `facility`.
    CommandShortcutFacility* commands = nullptr;
    /// "desktop portal" or "control command", as it is now (a portal may
    /// refuse after the start).
    std::function<QString()> backend;
};

/// The desktop portal's global shortcut when `portal` (may be null) offers it,
/// with the control command beside it; the control command alone otherwise.
/// The choice is logged.
WaylandShortcutChoice chooseWaylandShortcuts(const std::shared_ptr<DesktopPortal>& portal);

/// How the paste key press reaches the focused window.
struct WaylandKeyboardChoice {
    /// The ways to press keys, in order of preference; never null.
    std::shared_ptr<ChordSenderChain> keyboard;
    /// Asks the desktop again for what needs the user's consent (the portal's
    /// keyboard after a refusal); empty when nothing does.
    std::function<void()> ask;
};

/// In order: the desktop portal's remote-desktop keyboard when `portal` (may be
/// null) offers it (asked for at once), the compositor's virtual keyboard when
/// `compositor` (may be null) offers it.
WaylandKeyboardChoice chooseWaylandKeyboard(const std::shared_ptr<DesktopPortal>& portal,
                                            const std::shared_ptr<WaylandConnection>& compositor);

}  // namespace vesperly
