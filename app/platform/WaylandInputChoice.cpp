/*
 * Picks, at start, how the push-to-talk key comes in and how paste keys go out in a Wayland
 * session. Both functions ask the desktop portal for an interface version and use it from version
 * 1 on. For shortcuts one way is chosen, the portal or else the control command; for the keyboard
 * every way found is added to a chain, in order of preference.
 */
#include "platform/WaylandInputChoice.h"

#include "core/CommandShortcutFacility.h"
#include "core/Log.h"
#include "platform/DesktopPortal.h"
#include "platform/PortalKeyboard.h"
#include "platform/PortalShortcutFacility.h"
#include "platform/UinputKeyboard.h"
#include "platform/WaylandConnection.h"
#include "platform/WaylandVirtualKeyboard.h"

namespace vesperly {

WaylandShortcutChoice chooseWaylandShortcuts(const std::shared_ptr<DesktopPortal>& portal) {
    WaylandShortcutChoice choice;
    const std::optional<uint> version =
        portal ? portal->interfaceVersion(PortalShortcutFacility::kInterface) : std::nullopt;
    if (version && *version >= 1) {
        auto facility = std::make_unique<PortalShortcutFacility>(portal, *version);
        // The plain pointers are taken before the facility is moved into the result. The move
        // hands over ownership and leaves the object where it is, so they stay valid as long as
        // choice.facility lives.
        choice.commands = facility->commands();
        // Asks the facility at each call, so the name can change over time; it must not be called
        // after the facility is gone.
        choice.backend = [facility = facility.get()] { return facility->backendName(); };
        choice.facility = std::move(facility);
        return choice;
    }
    Log::info(portal ? QStringLiteral("Shortcut: the desktop portal offers no global shortcuts; the key is the control "
                                      "command \"vesperly --ptt\"")
                     : QStringLiteral("Shortcut: no session bus, so no desktop portal; the key is the control command "
                                      "\"vesperly --ptt\""));
    auto commands = std::make_unique<CommandShortcutFacility>();
    choice.commands = commands.get();
    choice.backend = [] { return QStringLiteral("control command"); };
    choice.facility = std::move(commands);
    return choice;
}

WaylandKeyboardChoice chooseWaylandKeyboard(const std::shared_ptr<DesktopPortal>& portal,
                                            const std::shared_ptr<WaylandConnection>& compositor) {
    WaylandKeyboardChoice choice;
    choice.keyboard = std::make_shared<ChordSenderChain>();
    const std::optional<uint> version = portal ? portal->interfaceVersion(PortalKeyboard::kInterface) : std::nullopt;
    if (version && *version >= 1) {
        auto keyboard = std::make_shared<PortalKeyboard>(portal, *version);
        keyboard->ask();
        // Shares ownership, so asking again works even if the chain has been dropped.
        choice.ask = [keyboard] { keyboard->ask(); };
        choice.keyboard->add(QStringLiteral("remote desktop portal"), keyboard);
    }
    // Checked once, here: a compositor connection without the manager adds no entry to the chain.
    if (compositor && compositor->virtualKeyboardManager())
        choice.keyboard->add(QStringLiteral("virtual keyboard"), std::make_shared<WaylandVirtualKeyboard>(compositor));
    // Writing to /dev/uinput, where allowed, comes last.
    if (auto uinput = std::make_shared<UinputKeyboard>(); uinput->works())
        choice.keyboard->add(QStringLiteral("uinput keyboard"), std::move(uinput));
    else
        Log::info(QStringLiteral("Text input: no uinput keyboard: ") + uinput->errorDescription());
    // The chain can be empty when none of the three ways is available, but the pointer is set in
    // every case.
    return choice;
}

}  // namespace vesperly
