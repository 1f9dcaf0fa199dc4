/*
 * Turns an update status into text, passing the version of an available update through
 * quotedForLog.
 */
#include "core/UpdateStatus.h"

#include "core/TextualForm.h"

namespace vesperly {

QString UpdateStatus::toString() const {
    switch (kind_) {
        case Kind::unknown: return QStringLiteral("unknown");
        case Kind::checking: return QStringLiteral("checking");
        case Kind::upToDate: return QStringLiteral("upToDate");
        case Kind::unreachable: return QStringLiteral("unreachable");
        case Kind::available: return QStringLiteral("available(") + quotedForLog(latest_) + u')';
    }
    // Each case returns, so this serves only a kind_ outside the enum.
    return {};
}

}  // namespace vesperly
