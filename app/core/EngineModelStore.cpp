/*
 * Finds the speech model set, tells whether a folder holds a complete one, and copies an installed
 * set into the cache folder. Default construction builds an ordered candidate list, the object's
 * only state, which installedModelsDirectory walks with the same completeness check that callers
 * get through modelsExist. installModels checks neither folder for completeness, so that stays
 * with its caller.
 */
#include "core/EngineModelStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "shared/Error.h"
#include "store/AsrModels.h"
#include "store/FileSystemUtils.h"
#include "store/MLModelConfigurationUtils.h"
#include "store/Repo.h"

namespace vesperly {

namespace fs = std::filesystem;
using tessarine::DownloadUtils::fileSystemError;

namespace {

/// Where an installation keeps its model sets, relative to a data folder.
const QString kInstalledModels = QStringLiteral("vesperly/models");

std::vector<fs::path> defaultCandidates(const fs::path& setFolder) {
    std::vector<fs::path> candidates;
    // applicationDirPath() needs a living application object; without one this candidate is left
    // out.
    if (QCoreApplication::instance()) {
        const QString beside =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/") + kInstalledModels);
        candidates.push_back(fs::path(beside.toStdString()) / setFolder);
    }
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        candidates.push_back(fs::path(QDir(data).filePath(kInstalledModels).toStdString()) / setFolder);
#ifdef VESPERLY_SOURCE_MODELS_DIR
    candidates.push_back(fs::path(VESPERLY_SOURCE_MODELS_DIR) / setFolder);
#endif
    return candidates;
}

}  // namespace

// filename() keeps only the last component, so an installed set must sit in a folder named like
// the cache folder.
EngineModelStore::EngineModelStore() : EngineModelStore(defaultCandidates(defaultModelsDirectory().filename())) {}

EngineModelStore::EngineModelStore(std::vector<fs::path> installedCandidates)
    : installedCandidates_(std::move(installedCandidates)) {}

fs::path EngineModelStore::defaultModelsDirectory() const {
    return tessarine::MLModelConfigurationUtils::defaultModelsDirectory(tessarine::Repo::corvelV3);
}

bool EngineModelStore::modelsExist(const fs::path& directory) const {
    return tessarine::AsrModels::modelsExist(directory);
}

std::optional<fs::path> EngineModelStore::installedModelsDirectory() const {
    for (const fs::path& candidate : installedCandidates_) {
        // Normalising is purely textual: /opt/x/bin/../share becomes /opt/x/share. The first
        // complete candidate wins.
        if (modelsExist(candidate)) return candidate.lexically_normal();
    }
    return std::nullopt;
}

void EngineModelStore::installModels(const fs::path& from, const fs::path& to, std::stop_token stop) const {
    std::error_code ec;
    std::vector<fs::path> entries;
    // Lists the top level before anything is changed. A failed increment also ends the loop, so
    // the check below is what tells an error from the end.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) throw fileSystemError("directory_iterator", from, ec);
    tessarine::DownloadUtils::createDirectoryRobustly(to);

    // What the set replaces goes first: should the copy stop half-way, the
    // folder lacks files and reads as incomplete, never as a mix of two sets.
    for (const fs::path& entry : entries) {
        // A missing target is no error here, so a first install passes. Entries that the source
        // lacks stay.
        if (fs::remove_all(to / entry.filename(), ec); ec) throw fileSystemError("remove_all", to / entry.filename(), ec);
    }
    for (const fs::path& entry : entries) {
        // Cancellation is seen between entries only; a copy under way finishes first.
        if (stop.stop_requested()) throw tessarine::CancellationError();
        const fs::path target = to / entry.filename();
        // Staging inside the target folder lets the rename stay on one file system, so an entry
        // gets its final name only once fully copied.
        const fs::path staging = to / (".installing-" + entry.filename().string());
        if (fs::remove_all(staging, ec); ec) throw fileSystemError("remove_all", staging, ec);
        if (fs::copy(entry, staging, fs::copy_options::recursive, ec); ec) {
            // A separate code keeps the cleanup from overwriting the copy's error.
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            throw fileSystemError("copy", entry, staging, ec);
        }
        if (fs::rename(staging, target, ec); ec) throw fileSystemError("rename", staging, target, ec);
    }
}

}  // namespace vesperly
