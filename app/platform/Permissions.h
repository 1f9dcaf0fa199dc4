#pragma once

#include <QObject>
#include <chrono>

#include "core/PermissionsInterface.h"

namespace vesperly {

/// The two permissions as a Linux desktop has them.
///
/// Microphone: authorised when the audio server answers and its default capture
/// source is a real input (not the monitor of an output). There is no prompt on
/// Linux; requestMic() checks again and reports the answer on the GUI thread.
/// Each check connects afresh (nothing is cached, so a server that comes or
/// goes is seen at the next poll) and waits at most kProbeTimeout.
///
/// Synthetic input: trusted when the X server offers XTEST. The registration
/// nudge only probes for it and sends nothing; the prompt opens the shipped help
/// page about synthetic input when input is not trusted.
///
/// Thread-safety: GUI thread only; completions run there.
class Permissions final : public PermissionsInterface {
public:
    /// The longest one microphone check may hold the GUI thread.
    static constexpr std::chrono::milliseconds kProbeTimeout{750};

    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMic(std::function<void(bool granted)> completion) override;
    bool isAccessibilityTrusted() override;
    void nudgeAccessibilityRegistration() override;
    void promptForAccessibility() override;

private:
    /// Receives queued completions; with it gone, pending ones are dropped.
    QObject completionReceiver_;
};

}  // namespace vesperly
