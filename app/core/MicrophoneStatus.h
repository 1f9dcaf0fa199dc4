#pragma once

#include <QString>

namespace vesperly {

/// What the application knows about recording from the desktop's default input:
/// whether capture is possible and, when it is not, why. A plain value.
class MicrophoneStatus {
public:
    enum class Kind {
        unknown,       ///< not known yet (the first answer of the audio server is on its way)
        available,     ///< capture is possible from `inputName`
        noMicrophone,  ///< the audio server has no capture source, or only the monitor of an output
        noServer,      ///< no audio server is running (nothing listens where it should)
        notAnswering,  ///< the audio server accepted the connection but answers nothing
        denied,        ///< the audio server or the sandbox refused access (portal, sandbox, cookie)
    };

    MicrophoneStatus() = default;  // unknown

    static MicrophoneStatus unknown() { return {}; }
    static MicrophoneStatus available(QString inputName) { return {Kind::available, std::move(inputName)}; }
    /// `inputName`: the default source when it is only a monitor, else empty.
    static MicrophoneStatus noMicrophone(QString inputName = {}) { return {Kind::noMicrophone, std::move(inputName)}; }
    static MicrophoneStatus noServer() { return {Kind::noServer, {}}; }
    static MicrophoneStatus notAnswering() { return {Kind::notAnswering, {}}; }
    static MicrophoneStatus denied() { return {Kind::denied, {}}; }

    Kind kind() const noexcept { return kind_; }
    /// The default input's human-readable description (the audio server's name
    /// for it, e.g. "Built-in Audio Analog Stereo"), when one is known.
    const QString& inputName() const noexcept { return inputName_; }

    /// Capture is possible: the controller's micGranted.
    bool isAuthorized() const noexcept { return kind_ == Kind::available; }

    /// Why recording cannot start, as the tray and the windows show it: "No
    /// microphone found", "Audio server not running", "Audio server not
    /// answering" or "Microphone permission required"; empty while available or
    /// unknown.
    QString problem() const;

    bool operator==(const MicrophoneStatus&) const = default;

private:
    MicrophoneStatus(Kind kind, QString inputName) : kind_(kind), inputName_(std::move(inputName)) {}

    Kind kind_ = Kind::unknown;
    QString inputName_;
};

}  // namespace vesperly
