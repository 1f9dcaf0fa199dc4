#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/Model.h"
#include "store/DownloadProgress.h"
#include "store/Repo.h"

/// Repairing a model set without ever deleting what a user may rely on: a fresh
/// copy is downloaded next to the set and replaces it entry by entry only once
/// it is complete and loads. Used by the downloader's recovery and by forced
/// downloads.
namespace tessarine::DownloadUtils {

/// Downloads the files of `repo` that the required set of `variant` needs into
/// `repoFolder` itself (see downloadRepo, which downloads into
/// <root>/folderName), skipping files already there. Throws as downloadRepo.
void downloadRepositoryInto(Repo repo, const std::filesystem::path& repoFolder,
                            const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                            const std::stop_token& stop);

/// The folder a fresh copy of `repoFolder` is downloaded into: the hidden
/// sibling ".<name>.incoming". It survives an interrupted repair, so the next
/// one continues where it stopped (its files, too, appear only when complete).
std::filesystem::path stagingFolder(const std::filesystem::path& repoFolder);

/// Moves every top-level entry of `staging` into `repoFolder` (created if
/// needed), each replacing the entry of the same name: swapped in one step
/// where the file system can (renameat2 RENAME_EXCHANGE), else the old entry is
/// moved aside first. The old entries are then removed together with
/// `staging`. Entries of `repoFolder` that `staging` does not hold (a user's
/// notes, other models) stay. Throws SystemError; an entry not yet moved stays
/// in `staging`, so a later repair can finish the job.
void replaceEntries(const std::filesystem::path& staging, const std::filesystem::path& repoFolder);

/// Downloads a fresh copy of `repo` next to `repoFolder` (stagingFolder), loads
/// every required model of `variant` and `modelNames` from it with
/// `configuration`, and only then puts it in place with replaceEntries.
/// Returns the models named in `modelNames`. On any failure `repoFolder` is
/// left as it was and the error thrown (what arrived stays staged for the next
/// attempt).
std::map<std::string, ml::ModelPtr> replaceWithFreshCopy(Repo repo, const std::vector<std::string>& modelNames,
                                                         const std::filesystem::path& repoFolder,
                                                         const ml::ModelConfiguration& configuration,
                                                         const std::optional<std::string>& variant,
                                                         const ProgressHandler& progressHandler,
                                                         const std::stop_token& stop);

/// Whether `modelsRoot` is the engine's own cache,
/// MLModelConfigurationUtils::defaultModelsDirectory() (compared after
/// resolving symlinks). Only there does the downloader repair a damaged set by
/// itself; a folder the user chose is never changed behind their back.
bool isModelsCache(const std::filesystem::path& modelsRoot);

/// Whether a failure to load a cached model says that its files are damaged
/// (missing, truncated, inconsistent: fetching them again may help), as opposed
/// to a failure of the system (memory, address space, a read error) or of the
/// network, which says nothing about the files and must not cost them.
bool isDamagedModelError(const std::exception_ptr& error);

}  // namespace tessarine::DownloadUtils
