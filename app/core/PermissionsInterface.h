#pragma once

#include <functional>

#include "core/MicrophoneStatus.h"

namespace vesperly {

/// The two permissions dictation needs: capturing the microphone and sending
/// synthetic input (the paste keystroke).
///
/// Thread-safety: called on the GUI thread only, and every call returns at once:
/// the microphone is watched in the background and reads answer from what is
/// known, so an audio server that hangs never holds the caller.
class PermissionsInterface {
public:
    virtual ~PermissionsInterface() = default;

    /// What is known now about recording from the default input.
    virtual MicrophoneStatus microphoneStatus() = 0;

    /// Checks the microphone again (reconnecting to the audio server if need
    /// be); `completion` receives the outcome later, on the GUI thread, exactly
    /// once, and no later than a few seconds after the call.
    virtual void requestMic(std::function<void(const MicrophoneStatus& status)> completion) = 0;

    /// Sets the handler run on the GUI thread whenever microphoneStatus() may
    /// have changed (a source came or went, the server started or stopped); an
    /// empty function clears it.
    virtual void setOnMicrophoneChange(std::function<void()> handler) = 0;

    /// Whether synthetic input reaches other windows.
    virtual bool isAccessibilityTrusted() = 0;

    /// Makes the system list the application where synthetic input is allowed;
    /// returns at once and reports nothing.
    virtual void nudgeAccessibilityRegistration() = 0;

    /// Shows the system's prompt (or help) for allowing synthetic input.
    virtual void promptForAccessibility() = 0;
};

}  // namespace vesperly
