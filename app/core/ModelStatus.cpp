/*
 * Renders a model status for the log, adding only the payload its kind carries.
 */
#include "core/ModelStatus.h"

#include "core/TextualForm.h"

namespace vesperly {

QString ModelStatus::toString() const {
    switch (kind_) {
        case Kind::notLoaded: return QStringLiteral("notLoaded");
        case Kind::ready: return QStringLiteral("ready");
        case Kind::loading:
            return QStringLiteral("loading(fraction: ") + shortestDecimal(fraction_) + QStringLiteral(", label: ") +
                   quotedForLog(label_) + u')';
        case Kind::failed: return QStringLiteral("failed(") + quotedForLog(message_) + u')';
    }
    // Each named kind has returned by now; this satisfies the compiler's check for a missing
    // return.
    return {};
}

}  // namespace vesperly
