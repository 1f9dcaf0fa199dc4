/*
 * Builds the contact page address from the vendor site and hands its percent-encoded form to a
 * separate process that opens it.
 */
#include "core/DiagnosticReport.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "core/VendorSite.h"

namespace vesperly::DiagnosticReport {

QUrl supportURL() { return vendorPage(QStringLiteral("/contact/")); }

void openContactPage() {
    QProcess::startDetached(QStringLiteral("xdg-open"), {supportURL().toString(QUrl::FullyEncoded)});
}

}  // namespace vesperly::DiagnosticReport
