#pragma once

#include <QString>

#include "core/AppCollaborators.h"

namespace vesperly {

class CommandShortcutFacility;

/// What addLinuxDevices chose for this session.
struct LinuxSession {
    SessionBackends backends;
    /// The facility `vesperly --ptt` commands go to; null when the session's
    /// facility takes the key itself (X11). Owned by the collaborators.
    CommandShortcutFacility* commands = nullptr;
};

/// Fills in the Linux devices of the dictation controller for the session the
/// environment describes (DisplaySession): the microphone recorder, the
/// permissions and the autostart entry for `executable` everywhere; in an X11
/// session (or without a display) the X11 key grab and the XTest paster; in a
/// Wayland session the desktop portal's global shortcut with the control
/// command beside it (the control command alone without the portal), and a
/// paster over the compositor's data-control clipboard (else Qt's) that
/// presses keys through the portal's keyboard, the compositor's virtual
/// keyboard or a uinput keyboard where /dev/uinput is writable
/// (WaylandInputChoice). The choice is logged and stored in
/// `collaborators.backends`; `collaborators.currentBackends` follows later
/// changes (a portal refused or allowed). The transcriber and the model store
/// are left to the caller.
///
/// Thread-safety: GUI thread, after the QGuiApplication exists.
LinuxSession addLinuxDevices(AppCollaborators& collaborators, const QString& executable);

}  // namespace vesperly
