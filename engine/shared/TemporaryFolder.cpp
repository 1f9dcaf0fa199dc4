/*
 * Picks a folder for large temporary files by building an ordered candidate list from the
 * environment and fixed paths, then testing each candidate for write access and for the kind of
 * file system beneath it.
 */
#include "shared/TemporaryFolder.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessarine {

namespace fs = std::filesystem;

namespace {

// From linux/magic.h.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

// An empty or relative value counts as unset.
std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// The error_code overload makes a missing folder yield false instead of an exception. Creating
// files in a folder takes search permission (X_OK) as well as write permission.
bool isWritableFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::optional<bool> isMemoryBacked(const fs::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return std::nullopt;
    const auto type = static_cast<long>(info.f_type);
    return type == kTmpfsMagic || type == kRamfsMagic;
}

fs::path diskBackedTemporaryFolder() {
    std::vector<fs::path> candidates;
    if (auto tmpdir = absoluteVariable("TMPDIR")) candidates.push_back(*tmpdir);
    if (auto cache = absoluteVariable("XDG_CACHE_HOME")) {
        candidates.push_back(*cache);
    } else if (auto home = absoluteVariable("HOME")) {
        candidates.push_back(*home / ".cache");
    }
    candidates.emplace_back("/var/tmp");
    candidates.emplace_back("/tmp");

    std::optional<fs::path> firstWritable;
    for (const fs::path& candidate : candidates) {
        if (!isWritableFolder(candidate)) continue;
        if (!firstWritable) firstWritable = candidate;
        // True only for a definite "on disk" answer. A folder that statfs cannot examine is passed
        // over here but can still be the fallback.
        if (isMemoryBacked(candidate) == false) return candidate;
    }
    return firstWritable.value_or(fs::path("/tmp"));
}

}  // namespace tessarine
