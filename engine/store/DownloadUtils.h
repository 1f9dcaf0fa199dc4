#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/ComputeUnits.h"
#include "runtime/Model.h"
#include "store/DownloadProgress.h"
#include "store/HuggingFaceDownloadError.h"
#include "store/Repo.h"

/// The hub downloader: fetches a model repository into the local cache and loads
/// compiled models from it.
///
/// Cache layout: a models root holds one folder per repository, named
/// `Repo::folderName()`; every listed file lands at its repository path (minus
/// the repository's subPath) inside it. Files are fetched one after another into
/// a staged file in their destination folder and renamed into place, so a file
/// exists at its destination only when complete.
///
/// Addresses come from ModelRegistry (REGISTRY_URL etc.), the access token and
/// proxies from the environment (see HubSession).
///
/// Thread safety: the calls keep no state between them except the process-wide
/// HTTP session and the host-line flag, both safe to share. Two calls for the
/// same repository folder at once are not coordinated and must be avoided by
/// the caller. Progress handlers are called on the calling thread.
namespace tessarine::DownloadUtils {

/// Makes sure `repo` is cached in `directory`/folderName (downloading the
/// required set of `variant` when any required model is missing) and loads every
/// name of `modelNames` from there with `computeUnits`.
///
/// Progress runs from 0.0 to 1.0: listing and files up to 0.5 (0.5 with
/// downloading 0 of 0 when all was cached), then compiling each model, then 1.0
/// with compiling "".
///
/// Nothing is ever deleted to recover. A download failure (network, hub, disk)
/// is thrown as it is, keeping every file that arrived. A cached model whose
/// files are damaged (missing, truncated, inconsistent) is repaired only in the
/// engine's own cache (MLModelConfigurationUtils::defaultModelsDirectory()):
/// after the warning "First load failed: <error>" a fresh copy is downloaded
/// into a hidden sibling folder, every required model of it must load, and
/// only then does it replace the set's entries (files and folders the copy
/// does not hold stay); the copy's error is thrown otherwise, the old set left
/// as it was. Outside the cache, and for failures of the system while loading
/// (memory, address space, read errors), the load error is thrown and the
/// folder left alone. Errors: HuggingFaceDownloadError, ModelRegistry::Error,
/// SystemError, ml::ModelError. A triggered stop token throws
/// CancellationError.
std::map<std::string, ml::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                               const std::filesystem::path& directory, ml::ComputeUnits computeUnits,
                                               const std::optional<std::string>& variant = std::nullopt,
                                               const ProgressHandler& progressHandler = {},
                                               std::stop_token stop = {});

/// The same, loading with `configuration` (compute units, precision and the
/// thread count of each prediction) instead of the default configuration of
/// the given compute units.
std::map<std::string, ml::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                               const std::filesystem::path& directory,
                                               const ml::ModelConfiguration& configuration,
                                               const std::optional<std::string>& variant = std::nullopt,
                                               const ProgressHandler& progressHandler = {},
                                               std::stop_token stop = {});

/// Downloads the files of `repo` that the required set of `variant` needs
/// (the required model folders plus top-level .json and .txt files) into
/// `directory`/folderName, skipping files already present, then checks that every
/// required model arrived (else modelNotFound). No retry. A file body must have
/// exactly the size the listing gives (a longer one is cut off when it passes
/// that size) and, without a listed size, at most 16 GiB; else
/// downloadFailed with a POSIX error saying so, and nothing is kept of it.
void downloadRepo(Repo repo, const std::filesystem::path& directory,
                  const std::optional<std::string>& variant = std::nullopt,
                  const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

}  // namespace tessarine::DownloadUtils
