#pragma once

#include <functional>

namespace vesperly {

/// Whether the application may capture audio.
enum class MicrophoneAuthorization {
    notDetermined,  ///< not asked yet, or the answer is not known yet
    denied,         ///< capture is not possible (refused, no audio server, no capture source)
    authorized,     ///< capture is possible
};

/// The two permissions dictation needs: capturing the microphone and sending
/// synthetic input (the paste keystroke).
///
/// Thread-safety: called on the GUI thread only; every read is polled every 1.5 s
/// there, so reads answer promptly (from a cached probe if the check is slow).
class PermissionsInterface {
public:
    virtual ~PermissionsInterface() = default;

    /// The current microphone authorisation.
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;

    /// Asks for microphone access; `completion` receives the granted flag later,
    /// on the GUI thread, exactly once.
    virtual void requestMic(std::function<void(bool granted)> completion) = 0;

    /// Whether synthetic input reaches other windows.
    virtual bool isAccessibilityTrusted() = 0;

    /// Makes the system list the application where synthetic input is allowed;
    /// returns at once and reports nothing.
    virtual void nudgeAccessibilityRegistration() = 0;

    /// Shows the system's prompt (or help) for allowing synthetic input.
    virtual void promptForAccessibility() = 0;
};

}  // namespace vesperly
