#pragma once

#include <QString>

#include "core/UpdateStatus.h"

namespace vesperly {

/// The control the settings window's Version row shows next to its subtitle.
enum class VersionControl {
    checkButton,        ///< "Check": starts a new check
    progressIndicator,  ///< a check is running
    downloadButton,     ///< "Download": opens the download page
};

/// The Version row's subtitle: the running version, followed by what the last
/// check found, e.g. "1.3.2. Update available: v1.4.0".
QString versionSubtitle(const QString& currentVersion, const UpdateStatus& status);

VersionControl versionControl(const UpdateStatus& status) noexcept;

}  // namespace vesperly
