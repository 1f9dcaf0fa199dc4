#pragma once

#include <QString>
#include <QUrl>

namespace vesperly {

/// A page of the vendor's web site: the build setting VESPERLY_VENDOR_URL
/// (trailing slashes dropped) followed by `path`, e.g. "/contact/".
QUrl vendorPage(const QString& path);

}  // namespace vesperly
