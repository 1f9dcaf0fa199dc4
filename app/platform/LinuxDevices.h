#pragma once

#include <QString>

#include "core/AppCollaborators.h"

namespace vesperly {

/// Fills in the Linux devices of the dictation controller: the microphone
/// recorder, the paster, the permissions, the autostart entry for `executable`
/// and the X11 shortcut facility. The transcriber and the model store are left
/// to the caller.
///
/// Thread-safety: GUI thread, after the QGuiApplication exists.
void addLinuxDevices(AppCollaborators& collaborators, const QString& executable);

}  // namespace vesperly
