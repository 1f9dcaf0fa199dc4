#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "shared/Error.h"

namespace vesperly {

/// Base of the application's own error kinds (RecorderError, TranscriberError).
///
/// `description()` is the plain-words reason a kind gives for a case, or, where
/// it gives none, the generic "The operation couldn't be completed.
/// (Vesperly.<Type> error <n>.)" with the case's number; `textualForm()` names the
/// case and its payload the way log lines print it.
class AppError : public tessarine::Error {
public:
    /// "caseName" or "caseName(payload)", text payloads quoted.
    const QString& textualForm() const noexcept { return textualForm_; }

protected:
    /// An empty `description` stands for the generic one.
    AppError(std::string_view typeName, int code, QString textualForm, std::string description = {});

private:
    QString textualForm_;
};

}  // namespace vesperly
