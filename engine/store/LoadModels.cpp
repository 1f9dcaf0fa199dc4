#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "runtime/CompiledModelFormat.h"
#include "store/CacheRepair.h"
#include "store/DownloadLogger.h"
#include "store/DownloadUtils.h"
#include "store/FileSystemUtils.h"
#include "store/MLModelConfigurationUtils.h"
#include "store/ModelNames.h"
#include "store/SystemInfo.h"

namespace tessarine::DownloadUtils {

namespace fs = std::filesystem;

const AppLogger& downloadLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

namespace {

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

/// Downloads the required set into `repoFolder` when any required model is missing there.
void ensureCached(Repo repo, const fs::path& repoFolder, const std::optional<std::string>& variant,
                  const ProgressHandler& progressHandler, const std::stop_token& stop) {
    bool missing = false;
    for (const std::string& name : ModelNames::getRequiredModelNames(repo, variant)) {
        if (!existsAt(repoFolder / name)) missing = true;
    }
    if (missing) {
        downloadLogger().info("Models not found in cache at " + repoFolder.string());
        downloadRepositoryInto(repo, repoFolder, variant, progressHandler, stop);
    } else {
        downloadLogger().info("Found " + repo.folderName() + " locally, no download needed");
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    }
}

/// Loads every name of `modelNames` from `repoFolder`, reporting each.
std::map<std::string, ml::ModelPtr> loadFrom(const fs::path& repoFolder, const std::vector<std::string>& modelNames,
                                             const ml::ModelConfiguration& configuration,
                                             const ProgressHandler& progressHandler, const std::stop_token& stop) {
    std::map<std::string, ml::ModelPtr> models;
    const std::size_t m = modelNames.size();
    for (std::size_t i = 0; i < m; ++i) {
        if (stop.stop_requested()) throw CancellationError();
        const std::string& name = modelNames[i];
        const fs::path modelPath = repoFolder / name;
        std::error_code statusError;
        const fs::file_status status = fs::status(modelPath, statusError);
        if (!fs::exists(status)) throw SystemError("POSIX", ENOENT, "Model file not found: " + name);
        if (!fs::is_directory(status)) throw SystemError("POSIX", ENOTDIR, "Model path is not a directory: " + name);
        if (!existsAt(modelPath / ml::kWeightFileName)) {
            downloadLogger().error("Missing coremldata.bin in " + name);
            throw SystemError("POSIX", ENOENT, "Missing coremldata.bin in model: " + name);
        }
        report(progressHandler, 0.5 + static_cast<double>(i) * 0.5 / static_cast<double>(m),
               DownloadPhase::compiling(name));

        const auto start = std::chrono::steady_clock::now();
        models[name] = ml::Model::load(modelPath, configuration);
        const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char milliseconds[32];
        std::snprintf(milliseconds, sizeof milliseconds, "%.2f", elapsedMs);
        downloadLogger().info("Compiled model " + name + " in " + milliseconds + " ms :: " + SystemInfo::summary());
    }
    report(progressHandler, 1.0, DownloadPhase::compiling(""));
    return models;
}

}  // namespace

std::map<std::string, ml::ModelPtr> replaceWithFreshCopy(Repo repo, const std::vector<std::string>& modelNames,
                                                         const fs::path& repoFolder,
                                                         const ml::ModelConfiguration& configuration,
                                                         const std::optional<std::string>& variant,
                                                         const ProgressHandler& progressHandler,
                                                         const std::stop_token& stop) {
    // Loading every required model, not only the requested ones, keeps a broken
    // copy from replacing models that worked.
    const fs::path staging = stagingFolder(repoFolder);
    downloadLogger().info("Downloading a fresh copy of " + repo.folderName() + " into " + staging.string());
    downloadRepositoryInto(repo, staging, variant, progressHandler, stop);

    std::vector<std::string> all = modelNames;
    for (const std::string& name : ModelNames::getRequiredModelNames(repo, variant)) {
        if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
    }
    std::map<std::string, ml::ModelPtr> loaded = loadFrom(staging, all, configuration, progressHandler, stop);
    replaceEntries(staging, repoFolder);
    downloadLogger().info("Put the fresh copy in place at " + repoFolder.string());

    std::map<std::string, ml::ModelPtr> requested;
    for (const std::string& name : modelNames) requested[name] = loaded[name];
    return requested;
}

std::map<std::string, ml::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                               const fs::path& directory, ml::ComputeUnits computeUnits,
                                               const std::optional<std::string>& variant,
                                               const ProgressHandler& progressHandler, std::stop_token stop) {
    return loadModels(repo, modelNames, directory, MLModelConfigurationUtils::defaultConfiguration(computeUnits),
                      variant, progressHandler, std::move(stop));
}

std::map<std::string, ml::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                               const fs::path& directory, const ml::ModelConfiguration& configuration,
                                               const std::optional<std::string>& variant,
                                               const ProgressHandler& progressHandler, std::stop_token stop) {
    HostInfoReporter::shared().logOnce(downloadLogger());
    std::error_code ec;
    if (fs::create_directories(directory, ec); ec) throw fileSystemError("create_directories", directory, ec);
    const fs::path repoFolder = directory / repo.folderName();

    // Download failures (network, hub, disk) end here: they say nothing about
    // the files already cached, which stay.
    ensureCached(repo, repoFolder, variant, progressHandler, stop);
    try {
        return loadFrom(repoFolder, modelNames, configuration, progressHandler, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (stop.stop_requested()) throw CancellationError();
        // Memory, address space or read errors leave the files as they are; and a
        // folder the user chose is theirs to repair.
        if (!isDamagedModelError(error)) throw;
        if (!isModelsCache(directory)) {
            downloadLogger().warning("Cannot load " + repo.folderName() + " from " + repoFolder.string() + ": " +
                                     describe(error) + ". The folder is not the model cache, so it is left as it is.");
            throw;
        }
        downloadLogger().warning("First load failed: " + describe(error));
    }
    return replaceWithFreshCopy(repo, modelNames, repoFolder, configuration, variant, progressHandler, stop);
}

}  // namespace tessarine::DownloadUtils
