#include "store/StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "shared/Error.h"
#include "store/FileSystemUtils.h"

namespace tessarine::DownloadUtils {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

/// Naming an O_TMPFILE file goes through /proc (linkat with AT_EMPTY_PATH needs a
/// capability), so unnamed files are used only where /proc is mounted.
bool canNameUnnamedFiles() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

constexpr int kAttempts = 100;

}  // namespace

StagedFile::StagedFile(const fs::path& folder, const std::string& name) : folder_(folder), name_(name) {
    if (canNameUnnamedFiles()) {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        // Some file systems cannot make unnamed files; anything else is a real failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw fileSystemError("open", folder, lastError());
        }
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const fs::path candidate = uniqueTemporaryPath();
        fd_ = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporaryPath_ = candidate;
            return;
        }
        if (errno != EEXIST) throw fileSystemError("open", candidate, lastError());
    }
    throw fileSystemError("open", folder, std::make_error_code(std::errc::file_exists));
}

StagedFile::~StagedFile() { discard(); }

fs::path StagedFile::uniqueTemporaryPath() const {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix(12, '0');
    for (char& c : suffix) c = digits[generator() % 16];
    return folder_ / ("." + name_ + "." + suffix + ".part");
}

void StagedFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
}

void StagedFile::commit(const fs::path& destination) {
    try {
        if (::fsync(fd_) != 0) throw fileSystemError("fsync", temporaryPath_.empty() ? folder_ : temporaryPath_, lastError());
        if (temporaryPath_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            for (int attempt = 0; attempt < kAttempts && temporaryPath_.empty(); ++attempt) {
                const fs::path candidate = uniqueTemporaryPath();
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    temporaryPath_ = candidate;
                } else if (errno != EEXIST) {
                    throw fileSystemError("linkat", candidate, lastError());
                }
            }
            if (temporaryPath_.empty()) throw fileSystemError("linkat", folder_, std::make_error_code(std::errc::file_exists));
        }
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(destination, ec))) fs::remove_all(destination, ec);
        if (::rename(temporaryPath_.c_str(), destination.c_str()) != 0) {
            throw fileSystemError("rename", temporaryPath_, destination, lastError());
        }
        temporaryPath_.clear();
        // Make the new name durable too; a failure here loses nothing but the name.
        if (const int directory = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
    } catch (...) {
        discard();
        throw;
    }
    discard();
}

}  // namespace tessarine::DownloadUtils
