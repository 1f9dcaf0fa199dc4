#include "core/DiagnosticReport.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "ProjectVersion.h"

namespace vesperly::DiagnosticReport {

QUrl supportURL() {
    QString base = QStringLiteral(VESPERLY_VENDOR_URL);
    while (base.endsWith(u'/')) base.chop(1);
    return QUrl(base + QStringLiteral("/contact/"));
}

void openContactPage() {
    QProcess::startDetached(QStringLiteral("xdg-open"), {supportURL().toString(QUrl::FullyEncoded)});
}

}  // namespace vesperly::DiagnosticReport
