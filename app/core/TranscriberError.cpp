/*
 * Passes the kind to AppError both as a number and as a case name; the name is fixed, which fits
 * while notReady is the only kind.
 */
#include "core/TranscriberError.h"

namespace vesperly {

TranscriberError::TranscriberError(Kind kind)
    : AppError("TranscriberError", static_cast<int>(kind), QStringLiteral("notReady")), kind_(kind) {}

}  // namespace vesperly
