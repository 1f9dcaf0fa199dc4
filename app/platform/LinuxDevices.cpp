#include "platform/LinuxDevices.h"

#include "core/Log.h"
#include "platform/DataControlClipboard.h"
#include "platform/DesktopPortal.h"
#include "platform/LaunchAtLogin.h"
#include "platform/Paster.h"
#include "platform/Permissions.h"
#include "platform/PulseSession.h"
#include "platform/QtClipboardWriter.h"
#include "platform/Recorder.h"
#include "platform/WaylandConnection.h"
#include "platform/WaylandInputChoice.h"
#include "platform/WaylandPaster.h"
#include "platform/X11ShortcutFacility.h"

namespace vesperly {

namespace {

LinuxSession addX11Devices(AppCollaborators& collaborators, const std::shared_ptr<PulseSession>& audioServer,
                           DisplaySession session) {
    collaborators.paster = std::make_unique<Paster>();
    collaborators.permissions = std::make_unique<Permissions>(audioServer);
    collaborators.shortcuts = std::make_unique<X11ShortcutFacility>();
    return {SessionBackends{session, QStringLiteral("X11 key grab"), QStringLiteral("XTest"),
                            QStringLiteral("X11 selections")},
            nullptr};
}

LinuxSession addWaylandDevices(AppCollaborators& collaborators, const std::shared_ptr<PulseSession>& audioServer) {
    LinuxSession chosen;
    chosen.backends.session = DisplaySession::wayland;
    const std::shared_ptr<WaylandConnection> compositor = WaylandConnection::open();
    const std::shared_ptr<DesktopPortal> portal = DesktopPortal::onSessionBus();

    WaylandKeyboardChoice keys = chooseWaylandKeyboard(portal, compositor);
    chosen.backends.textInput = keys.keyboard->preferredName();
    std::unique_ptr<ClipboardWriter> clipboard;
    if (compositor && compositor->dataControlManager() && compositor->seat()) {
        clipboard = std::make_unique<DataControlClipboard>(compositor);
        chosen.backends.clipboard = QStringLiteral("data control");
    } else {
        clipboard = std::make_unique<QtClipboardWriter>();
        chosen.backends.clipboard = QStringLiteral("Qt clipboard");
    }
    const std::shared_ptr<ChordSenderChain> keyboard = keys.keyboard;
    collaborators.permissions = std::make_unique<Permissions>(
        audioServer, [keyboard] { return keyboard->works(); }, keys.ask);
    collaborators.paster =
        std::make_unique<WaylandPaster>(std::move(clipboard), keyboard->empty() ? nullptr : keyboard);

    WaylandShortcutChoice shortcuts = chooseWaylandShortcuts(portal);
    chosen.commands = shortcuts.commands;
    chosen.backends.shortcut = shortcuts.backend();
    collaborators.shortcuts = std::move(shortcuts.facility);
    collaborators.currentBackends = [start = chosen.backends, keyboard, backend = shortcuts.backend] {
        SessionBackends now = start;
        now.shortcut = backend();
        now.textInput = keyboard->currentName();
        return now;
    };
    return chosen;
}

}  // namespace

LinuxSession addLinuxDevices(AppCollaborators& collaborators, const QString& executable) {
    // One connection to the audio server serves the microphone watch and the recordings.
    const auto audioServer = std::make_shared<PulseSession>("Vesperly");
    collaborators.recorder = std::make_unique<Recorder>(audioServer);
    collaborators.loginItem = std::make_unique<LaunchAtLogin>(executable);
    const DisplaySession session = detectDisplaySession(SessionVariables::fromEnvironment());
    LinuxSession chosen = session == DisplaySession::wayland ? addWaylandDevices(collaborators, audioServer)
                                                             : addX11Devices(collaborators, audioServer, session);
    collaborators.backends = chosen.backends;
    Log::info(chosen.backends.lines().join(QStringLiteral("; ")));
    return chosen;
}

}  // namespace vesperly
