#pragma once

#include <QObject>
#include <chrono>
#include <memory>
#include <thread>

#include "core/PermissionsInterface.h"

namespace vesperly {

/// The two permissions as a Linux desktop has them.
///
/// Microphone: authorised when the audio server answers and its default capture
/// source is a real input (not the monitor of an output). There is no prompt on
/// Linux; requestMic() checks again and reports the answer on the GUI thread.
/// Each check connects afresh and waits at most kProbeTimeout. Only the first
/// microphoneAuthorization() waits for its check; later calls return the
/// latest answer at once and start a fresh check in the background, so a hung
/// audio server never holds the GUI thread and a server that comes or goes is
/// seen one poll later.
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

    Permissions();
    ~Permissions() override;

    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMic(std::function<void(bool granted)> completion) override;
    bool isAccessibilityTrusted() override;
    void nudgeAccessibilityRegistration() override;
    void promptForAccessibility() override;

private:
    struct ProbeState;

    /// Receives queued completions; with it gone, pending ones are dropped.
    QObject completionReceiver_;
    /// Shared with the background check, which may outlive a call but not the object.
    std::shared_ptr<ProbeState> probe_;
    /// The background check; joined (at most kProbeTimeout) on destruction.
    std::jthread prober_;
};

}  // namespace vesperly
