/*
 * Builds recorder errors through one factory per kind, each fixing the textual form that goes to
 * AppError along with the kind's integer value and the reason.
 */
#include "core/RecorderError.h"

#include "core/TextualForm.h"

namespace vesperly {

RecorderError::RecorderError(Kind kind, QString textualForm, std::string platformDescription, std::string reason)
    : AppError("RecorderError", static_cast<int>(kind), std::move(textualForm), std::move(reason)),
      kind_(kind),
      platformDescription_(std::move(platformDescription)) {}

RecorderError RecorderError::engineStart(std::string platformDescription, std::string reason) {
    // Built before platformDescription is moved into the error below, since the form needs its
    // text.
    QString form = QStringLiteral("engineStart(") + quotedForLog(QString::fromStdString(platformDescription)) + u')';
    return RecorderError(Kind::engineStart, std::move(form), std::move(platformDescription), std::move(reason));
}

RecorderError RecorderError::converterSetup(std::string reason) {
    return RecorderError(Kind::converterSetup, QStringLiteral("converterSetup"), {}, std::move(reason));
}

}  // namespace vesperly
