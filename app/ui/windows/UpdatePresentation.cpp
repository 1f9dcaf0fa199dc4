/*
 * Maps an update status to the Version row's two parts, its subtitle and its control. Both
 * functions depend on their arguments alone and switch over the same kinds, so a new kind needs a
 * case in each.
 */
#include "UpdatePresentation.h"

namespace vesperly {

QString versionSubtitle(const QString& currentVersion, const UpdateStatus& status) {
    switch (status.kind()) {
        case UpdateStatus::Kind::unknown: return currentVersion;
        case UpdateStatus::Kind::checking: return currentVersion + QStringLiteral(". Checking for updates…");
        case UpdateStatus::Kind::upToDate: return currentVersion + QStringLiteral(" (up to date)");
        case UpdateStatus::Kind::unreachable: return currentVersion + QStringLiteral(". Couldn't reach server");
        case UpdateStatus::Kind::available:
            // The "v" is added here, so latest() is expected to hold the bare number.
            return currentVersion + QStringLiteral(". Update available: v") + status.latest();
    }
    return currentVersion;
}

VersionControl versionControl(const UpdateStatus& status) noexcept {
    switch (status.kind()) {
        case UpdateStatus::Kind::checking: return VersionControl::progressIndicator;
        case UpdateStatus::Kind::available: return VersionControl::downloadButton;
        case UpdateStatus::Kind::unknown:
        case UpdateStatus::Kind::upToDate:
        // The button is offered whenever no check is running and no update is known, which lets
        // the user retry after an unreachable server.
        case UpdateStatus::Kind::unreachable: return VersionControl::checkButton;
    }
    return VersionControl::checkButton;
}

}  // namespace vesperly
