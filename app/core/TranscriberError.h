#pragma once

#include "core/AppError.h"

namespace vesperly {

/// Failures of the transcriber itself (engine errors pass through unchanged).
/// The description is the generic one of AppError.
class TranscriberError final : public AppError {
public:
    enum class Kind {
        notReady,  ///< transcribe called before a successful prepare
    };

    static TranscriberError notReady() { return TranscriberError(Kind::notReady); }

    Kind kind() const noexcept { return kind_; }

private:
    explicit TranscriberError(Kind kind);

    Kind kind_;
};

}  // namespace vesperly
