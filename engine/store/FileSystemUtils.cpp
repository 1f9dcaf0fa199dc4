/*
 * Wraps std::filesystem calls so that failures surface as SystemError or a plain false, and builds
 * folder paths even where a file stands in the way.
 */
#include "store/FileSystemUtils.h"

#include "store/DownloadLogger.h"

namespace tessarine::DownloadUtils {

namespace fs = std::filesystem;

// The filesystem_error is built only for its text and is never thrown.
SystemError fileSystemError(std::string_view operation, const fs::path& path, std::error_code code) {
    return SystemError("POSIX", code.value(), fs::filesystem_error(std::string(operation), path, code).what());
}

SystemError fileSystemError(std::string_view operation, const fs::path& path1, const fs::path& path2,
                            std::error_code code) {
    return SystemError("POSIX", code.value(), fs::filesystem_error(std::string(operation), path1, path2, code).what());
}

bool existsAt(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::exists(path, ec);
}

void createDirectoryRobustly(const fs::path& directory) {
    // A relative path starts from an empty path and so resolves against the working directory.
    fs::path current = directory.is_absolute() ? directory.root_path() : fs::path();
    for (const fs::path& component : directory.relative_path()) {
        // A trailing slash yields an empty last component.
        if (component.empty()) continue;
        current /= component;
        std::error_code ec;
        const fs::file_status status = fs::status(current, ec);
        if (fs::is_directory(status)) continue;
        if (!fs::exists(status)) {
            // The rest of the path is missing: create it in one go.
            if (fs::create_directories(directory, ec); ec) throw fileSystemError("create_directories", directory, ec);
            return;
        }
        // The walk goes on after the replacement. For a/b/c with a file at b, b becomes a folder,
        // then c is found missing and created.
        downloadLogger().warning("Removing file blocking directory creation: " + current.string());
        if (fs::remove(current, ec); ec) throw fileSystemError("remove", current, ec);
        if (fs::create_directory(current, ec); ec) throw fileSystemError("create_directory", current, ec);
    }
}

}  // namespace tessarine::DownloadUtils
