#include "platform/LinuxDevices.h"

#include "platform/LaunchAtLogin.h"
#include "platform/Paster.h"
#include "platform/Permissions.h"
#include "platform/Recorder.h"
#include "platform/X11ShortcutFacility.h"

namespace vesperly {

void addLinuxDevices(AppCollaborators& collaborators, const QString& executable) {
    collaborators.recorder = std::make_unique<Recorder>();
    collaborators.paster = std::make_unique<Paster>();
    collaborators.permissions = std::make_unique<Permissions>();
    collaborators.loginItem = std::make_unique<LaunchAtLogin>(executable);
    collaborators.shortcuts = std::make_unique<X11ShortcutFacility>();
}

}  // namespace vesperly
