#pragma once

#include <QUrl>

namespace vesperly::DiagnosticReport {

/// The vendor's contact page: the build setting VESPERLY_VENDOR_URL followed by
/// "/contact/".
QUrl supportURL();

/// Opens supportURL() in the default browser by starting `xdg-open` with the URL
/// as its only argument (no shell), without waiting for it. A failure to start is
/// ignored. GUI thread.
void openContactPage();

}  // namespace vesperly::DiagnosticReport
