#include "core/RecorderError.h"

#include "core/TextualForm.h"

namespace vesperly {

RecorderError::RecorderError(Kind kind, QString textualForm, std::string platformDescription)
    : AppError("RecorderError", static_cast<int>(kind), std::move(textualForm)),
      kind_(kind),
      platformDescription_(std::move(platformDescription)) {}

RecorderError RecorderError::engineStart(std::string platformDescription) {
    QString form = QStringLiteral("engineStart(") + quotedForLog(QString::fromStdString(platformDescription)) + u')';
    return RecorderError(Kind::engineStart, std::move(form), std::move(platformDescription));
}

RecorderError RecorderError::converterSetup() {
    return RecorderError(Kind::converterSetup, QStringLiteral("converterSetup"), {});
}

}  // namespace vesperly
