/*
 * Puts a staged model set in the place of an old one by renames, and helps decide when that is
 * warranted. The staging folder is a sibling of the set's folder, so the two normally share a file
 * system, which rename needs. Entries change over one at a time, not the set as a whole.
 */
#include "store/CacheRepair.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "runtime/ModelError.h"
#include "shared/Error.h"
#include "store/DownloadLogger.h"
#include "store/FileSystemUtils.h"
#include "store/MLModelConfigurationUtils.h"

namespace tessarine::DownloadUtils {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

/// A name in `folder` that nothing uses yet.
fs::path unusedName(const fs::path& folder, const std::string& stem) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = folder / (".replaced." + stem + "." + std::to_string(generator() % 1000000000));
        // symlink_status looks at the link itself, so a dangling link also counts as taken.
        if (!existsAt(candidate) && !fs::is_symlink(fs::symlink_status(candidate))) return candidate;
    }
    throw fileSystemError("rename", folder, std::make_error_code(std::errc::file_exists));
}

}  // namespace

fs::path stagingFolder(const fs::path& repoFolder) {
    // A trailing separator leaves the filename empty, so the parent is used: "/m/set/" and
    // "/m/set" both give "/m/.set.incoming".
    const fs::path folder = repoFolder.has_filename() ? repoFolder : repoFolder.parent_path();
    return folder.parent_path() / ("." + folder.filename().string() + ".incoming");
}

void replaceEntries(const fs::path& staging, const fs::path& repoFolder) {
    std::error_code ec;
    if (fs::create_directories(repoFolder, ec); ec) throw fileSystemError("create_directories", repoFolder, ec);
    // The paths are collected before anything moves, since the renames alter the directory being
    // read.
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(staging, ec)) entries.push_back(entry.path());
    if (ec) throw fileSystemError("directory_iterator", staging, ec);

    std::vector<fs::path> replaced;
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        // Such a name marks an old entry that the fallback below moved aside; it must not go back
        // into the set.
        if (name.starts_with(".replaced.")) continue;
        const fs::path target = repoFolder / name;
        // Links are not followed here, so a dangling link counts as present and is swapped out.
        if (!fs::exists(fs::symlink_status(target))) {
            if (::rename(entry.c_str(), target.c_str()) != 0) throw fileSystemError("rename", entry, target, lastError());
            continue;
        }
        // Swap: the new entry takes the name, the old one lands in `staging`.
        if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) continue;
        // These two codes are taken to mean that the exchange is unsupported, which leads to the
        // two-rename fallback; other errors end the replacement.
        if (errno != EINVAL && errno != ENOSYS) throw fileSystemError("renameat2", entry, target, lastError());
        const fs::path aside = unusedName(staging, name);
        if (::rename(target.c_str(), aside.c_str()) != 0) throw fileSystemError("rename", target, aside, lastError());
        if (::rename(entry.c_str(), target.c_str()) != 0) {
            // Saved before the rollback rename, which can overwrite errno.
            const std::error_code error = lastError();
            ::rename(aside.c_str(), target.c_str());
            throw fileSystemError("rename", entry, target, error);
        }
    }
    // What is left in `staging` now is the old set's replaced entries.
    if (fs::remove_all(staging, ec); ec) {
        // The new entries are already in place, so a failed cleanup is logged and not thrown.
        downloadLogger().warning("Could not remove the replaced files in " + staging.string() + ": " +
                                 fileSystemError("remove_all", staging, ec).description());
    }
}

bool isModelsCache(const fs::path& modelsRoot) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(modelsRoot, ec);
    // A path that cannot be resolved counts as not being the cache.
    if (ec) return false;
    const fs::path cache = fs::weakly_canonical(MLModelConfigurationUtils::defaultModelsDirectory(), ec);
    if (ec) return false;
    // A trailing separator names the same folder.
    return root.lexically_normal() / "" == cache.lexically_normal() / "";
}

bool isDamagedModelError(const std::exception_ptr& error) {
    try {
        // Rethrowing gives access to the type held by the exception_ptr, which must not be null.
        std::rethrow_exception(error);
    } catch (const ml::ModelError& e) {
        return e.kind() == ml::ModelError::Kind::loadFailed && e.cause() == ml::ModelError::Cause::content;
    } catch (const SystemError& e) {
        // The downloader's own checks of a cached model folder.
        return e.domain() == "POSIX" && (e.code() == ENOENT || e.code() == ENOTDIR);
    } catch (...) {
        return false;
    }
}

}  // namespace tessarine::DownloadUtils
