/*
 * Chooses the concrete devices for the running desktop session and hands them to the
 * collaborators. addLinuxDevices opens one shared audio session, sets the devices that do not
 * depend on the display, then branches once into the X11 or the Wayland function for paster,
 * permissions and shortcuts. Both return the names of what they chose, which are then copied to
 * the collaborators and logged. On Wayland the permission probe and the paster share one keyboard
 * object, so the answer about synthetic input concerns the very keyboard that presses the keys.
 */
#include "platform/LinuxDevices.h"

#include "core/CommandShortcutFacility.h"
#include "core/Log.h"
#include "platform/DataControlClipboard.h"
#include "platform/LaunchAtLogin.h"
#include "platform/Paster.h"
#include "platform/Permissions.h"
#include "platform/PulseSession.h"
#include "platform/QtClipboardWriter.h"
#include "platform/Recorder.h"
#include "platform/UinputKeyboard.h"
#include "platform/WaylandConnection.h"
#include "platform/WaylandPaster.h"
#include "platform/WaylandVirtualKeyboard.h"
#include "platform/X11ShortcutFacility.h"

namespace vesperly {

namespace {

// `session` is passed through instead of being fixed here because any session not detected as
// Wayland ends up in this function. Permissions without a probe of its own falls back to asking
// for XTEST.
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

    std::shared_ptr<ChordSender> keyboard;
    if (compositor && compositor->virtualKeyboardManager()) {
        keyboard = std::make_shared<WaylandVirtualKeyboard>(compositor);
        chosen.backends.textInput = QStringLiteral("virtual keyboard");
    } else if (auto uinput = std::make_shared<UinputKeyboard>(); uinput->works()) {
        keyboard = std::move(uinput);
        chosen.backends.textInput = QStringLiteral("uinput keyboard");
    } else {
        // `uinput` was declared in the condition above, so its error text can still be read here.
        // `keyboard` stays null from here on, which the probe below answers with false.
        Log::info(QStringLiteral("Text input: no uinput keyboard: ") + uinput->errorDescription());
        chosen.backends.textInput = QStringLiteral("none");
    }
    std::unique_ptr<ClipboardWriter> clipboard;
    // Data control needs the manager and a seat; if either is missing, or there is no compositor
    // connection, Qt's clipboard takes over.
    if (compositor && compositor->dataControlManager() && compositor->seat()) {
        clipboard = std::make_unique<DataControlClipboard>(compositor);
        chosen.backends.clipboard = QStringLiteral("data control");
    } else {
        clipboard = std::make_unique<QtClipboardWriter>();
        chosen.backends.clipboard = QStringLiteral("Qt clipboard");
    }
    collaborators.permissions =
        std::make_unique<Permissions>(audioServer, [keyboard] { return keyboard && keyboard->works(); });
    collaborators.paster = std::make_unique<WaylandPaster>(std::move(clipboard), keyboard);

    // The raw pointer is taken before ownership moves to the collaborators. It stays valid as long
    // as collaborators.shortcuts holds this facility.
    auto commands = std::make_unique<CommandShortcutFacility>();
    chosen.commands = commands.get();
    collaborators.shortcuts = std::move(commands);
    chosen.backends.shortcut = QStringLiteral("control command");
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
