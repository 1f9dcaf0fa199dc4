#pragma once

#include <string>

#include "core/AppError.h"

namespace vesperly {

/// Why the microphone recorder could not start. The description is the generic
/// one of AppError; the textual form carries the payload, for example
/// engineStart("Connection refused").
class RecorderError final : public AppError {
public:
    enum class Kind {
        engineStart,     ///< the audio capture failed to start; payload: the platform's description
        converterSetup,  ///< the target format or the converter could not be created
    };

    static RecorderError engineStart(std::string platformDescription);
    static RecorderError converterSetup();

    Kind kind() const noexcept { return kind_; }
    /// The platform's description for `engineStart`; empty otherwise.
    const std::string& platformDescription() const noexcept { return platformDescription_; }

private:
    RecorderError(Kind kind, QString textualForm, std::string platformDescription);

    Kind kind_;
    std::string platformDescription_;
};

}  // namespace vesperly
