#pragma once

#include <string>

#include "core/AppError.h"

namespace vesperly {

/// Why the microphone recorder could not start. The textual form carries the
/// platform's own text, for example engineStart("Timeout"); the description says
/// the reason in plain words for the user, for example "the audio server did not
/// answer within 2 s", and is the generic one of AppError when none is given.
class RecorderError final : public AppError {
public:
    enum class Kind {
        engineStart,     ///< the audio capture failed to start; payload: the platform's description
        converterSetup,  ///< the target format or the converter could not be created
    };

    /// `reason`: the plain-words description (empty: the generic one).
    static RecorderError engineStart(std::string platformDescription, std::string reason = {});
    static RecorderError converterSetup(std::string reason = {});

    Kind kind() const noexcept { return kind_; }
    /// The platform's description for `engineStart`; empty otherwise.
    const std::string& platformDescription() const noexcept { return platformDescription_; }

private:
    RecorderError(Kind kind, QString textualForm, std::string platformDescription, std::string reason);

    Kind kind_;
    std::string platformDescription_;
};

}  // namespace vesperly
