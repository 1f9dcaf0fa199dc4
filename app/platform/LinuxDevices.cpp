#include "platform/LinuxDevices.h"

#include "platform/LaunchAtLogin.h"
#include "platform/Paster.h"
#include "platform/Permissions.h"
#include "platform/PulseSession.h"
#include "platform/Recorder.h"
#include "platform/X11ShortcutFacility.h"

namespace vesperly {

void addLinuxDevices(AppCollaborators& collaborators, const QString& executable) {
    // One connection to the audio server serves the microphone watch and the recordings.
    const auto audioServer = std::make_shared<PulseSession>("Vesperly");
    collaborators.recorder = std::make_unique<Recorder>(audioServer);
    collaborators.paster = std::make_unique<Paster>();
    collaborators.permissions = std::make_unique<Permissions>(audioServer);
    collaborators.loginItem = std::make_unique<LaunchAtLogin>(executable);
    collaborators.shortcuts = std::make_unique<X11ShortcutFacility>();
}

}  // namespace vesperly
