/*
 * Joins the build's vendor address and a path into one URL.
 */
#include "core/VendorSite.h"

#include "ProjectVersion.h"

namespace vesperly {

QUrl vendorPage(const QString& path) {
    QString base = QStringLiteral(VESPERLY_VENDOR_URL);
    while (base.endsWith(u'/')) base.chop(1);
    // No slash is added here, so `path` must bring its own: a base ending in "//" and "/version"
    // meet with exactly one.
    return QUrl(base + path);
}

}  // namespace vesperly
