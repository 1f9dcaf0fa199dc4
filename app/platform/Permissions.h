#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "core/PermissionsInterface.h"
#include "platform/PulseSession.h"

namespace vesperly {

/// The two permissions as a Linux desktop has them.
///
/// Microphone: available when the audio server answers and its default capture
/// source is a real input (not the monitor of an output). The answer comes from
/// a long-lived connection to the server that follows its source and server
/// events (PulseSession), so reading it never waits and a source that comes or
/// goes shows at once. There is no prompt on Linux: requestMic() asks the server
/// again (reconnecting when it was gone) and reports what it found. A refused
/// connection reads as "no server", except inside a Flatpak sandbox, where it
/// means the sandbox has no access to the audio server; a server that refuses
/// access (a portal or its own access control) reads as denied.
///
/// Synthetic input: trusted when the session's key path works, asked afresh at
/// each read: by default the X server offering XTEST; in a Wayland session the
/// probe given at construction (the chosen synthetic keyboard works). The
/// registration nudge and the prompt ask the desktop where it has a dialog
/// for it (the portal's keyboard); otherwise the nudge only probes and sends
/// nothing, and there is no prompt (the shipped help page explains what to do).
///
/// Thread-safety: GUI thread only; completions and the change handler run there.
class Permissions final : public PermissionsInterface {
public:
    /// Watches the audio server over a connection of its own.
    Permissions();
    /// Watches it over `session`, which is shared with its other users.
    explicit Permissions(std::shared_ptr<PulseSession> session);
    /// Like the above, with `syntheticInputWorks` answering for synthetic input,
    /// and `askForSyntheticInput` (may be empty) asking the desktop to allow it
    /// at the nudge and the prompt.
    Permissions(std::shared_ptr<PulseSession> session, std::function<bool()> syntheticInputWorks,
                std::function<void()> askForSyntheticInput = {});
    ~Permissions() override;

    Permissions(const Permissions&) = delete;
    Permissions& operator=(const Permissions&) = delete;

    MicrophoneStatus microphoneStatus() override;
    void requestMic(std::function<void(const MicrophoneStatus& status)> completion) override;
    void setOnMicrophoneChange(std::function<void()> handler) override;
    bool isAccessibilityTrusted() override;
    void nudgeAccessibilityRegistration() override;
    void promptForAccessibility() override;

private:
    std::shared_ptr<PulseSession> session_;
    int listener_ = -1;
    /// False once this object is going; guarded by the session's loop lock.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::function<void()> onChange_;
    std::function<bool()> syntheticInputWorks_;
    std::function<void()> askForSyntheticInput_;
    /// Receives queued completions and change notices; with it gone, pending
    /// ones are dropped.
    QObject receiver_;
};

/// What a snapshot of the audio server says about the microphone; `sandboxed`:
/// the application runs inside a Flatpak sandbox.
MicrophoneStatus microphoneStatusOf(const PulseSession::Snapshot& snapshot, bool sandboxed);

}  // namespace vesperly
