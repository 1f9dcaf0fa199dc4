#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "shared/Error.h"

namespace vesperly {

/// Base of the application's own error kinds (RecorderError, TranscriberError).
///
/// These kinds have no human-readable text of their own, so `description()` is
/// the generic "The operation couldn't be completed. (Vesperly.<Type> error <n>.)"
/// with the case's number; `textualForm()` names the case and its payload the way
/// log lines print it.
class AppError : public tessarine::Error {
public:
    /// "caseName" or "caseName(payload)", text payloads quoted.
    const QString& textualForm() const noexcept { return textualForm_; }

protected:
    AppError(std::string_view typeName, int code, QString textualForm);

private:
    QString textualForm_;
};

}  // namespace vesperly
