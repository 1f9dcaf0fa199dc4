#include <cerrno>
#include <chrono>
#include <cstdio>

#include "runtime/CompiledModelFormat.h"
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

std::map<std::string, ml::ModelPtr> loadOnce(Repo repo, const std::vector<std::string>& modelNames,
                                             const fs::path& directory, const ml::ModelConfiguration& configuration,
                                             const std::optional<std::string>& variant,
                                             const ProgressHandler& progressHandler, const std::stop_token& stop) {
    HostInfoReporter::shared().logOnce(downloadLogger());
    std::error_code ec;
    if (fs::create_directories(directory, ec); ec) throw fileSystemError("create_directories", directory, ec);

    const fs::path repoFolder = directory / repo.folderName();
    bool missing = false;
    for (const std::string& name : ModelNames::getRequiredModelNames(repo, variant)) {
        if (!existsAt(repoFolder / name)) missing = true;
    }
    if (missing) {
        downloadLogger().info("Models not found in cache at " + repoFolder.string());
        downloadRepo(repo, directory, variant, progressHandler, stop);
    } else {
        downloadLogger().info("Found " + repo.folderName() + " locally, no download needed");
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    }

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
    try {
        return loadOnce(repo, modelNames, directory, configuration, variant, progressHandler, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        if (stop.stop_requested()) throw CancellationError();
        downloadLogger().warning("First load failed: " + describe(std::current_exception()));
        downloadLogger().info("Deleting cache and re-downloading…");
    }

    const fs::path repoFolder = directory / repo.folderName();
    std::error_code ec;
    const auto removed = fs::remove_all(repoFolder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        downloadLogger().warning("Failed to delete cache: " + fileSystemError("remove_all", repoFolder, ec).description());
        downloadLogger().info("Will attempt to overwrite during re-download");
    } else if (removed > 0) {
        downloadLogger().info("Successfully deleted corrupted cache at " + repoFolder.string());
    }
    return loadOnce(repo, modelNames, directory, configuration, variant, progressHandler, stop);
}

}  // namespace tessarine::DownloadUtils
