#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "shared/Error.h"

namespace tessarine::DownloadUtils {

/// A file-system failure as SystemError (domain "POSIX", the errno value, and the
/// standard library's own text naming the operation and the path).
SystemError fileSystemError(std::string_view operation, const std::filesystem::path& path, std::error_code code);
SystemError fileSystemError(std::string_view operation, const std::filesystem::path& path1,
                            const std::filesystem::path& path2, std::error_code code);

/// True when something (file, folder, or what a symlink points at) exists at `path`;
/// unreadable counts as absent.
bool existsAt(const std::filesystem::path& path) noexcept;

/// Creates `directory` and its missing parents. A regular file standing where a
/// folder must go is removed (with the warning "Removing file blocking directory
/// creation: <path>") and replaced by a folder. Throws SystemError.
void createDirectoryRobustly(const std::filesystem::path& directory);

}  // namespace tessarine::DownloadUtils
