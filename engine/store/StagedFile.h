#pragma once

#include <filesystem>
#include <string>

namespace tessarine::DownloadUtils {

/// A file being written in a folder that appears under its final name only when
/// it is complete, so a crash or a failed transfer never leaves a partial file
/// at the destination.
///
/// Where the file system allows it the file has no name at all until commit
/// (O_TMPFILE): a crash leaves nothing behind. Elsewhere it is a hidden
/// ".<name>.<random>.part" file next to the destination, removed unless committed.
///
/// Not thread-safe: one owner.
class StagedFile {
public:
    /// Creates the file in `folder` for the destination name `name`. Throws SystemError.
    StagedFile(const std::filesystem::path& folder, const std::string& name);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    /// The descriptor to write to.
    int fd() const noexcept { return fd_; }

    /// Flushes the file to disk and gives it the name `destination` (in the same
    /// folder), replacing a file there; a folder there is removed first, ignoring
    /// failure. Throws SystemError; the staged file is discarded then.
    void commit(const std::filesystem::path& destination);

private:
    std::filesystem::path uniqueTemporaryPath() const;
    void discard() noexcept;

    std::filesystem::path folder_;
    std::string name_;
    std::filesystem::path temporaryPath_;  // empty while unnamed
    int fd_ = -1;
};

}  // namespace tessarine::DownloadUtils
