#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

namespace tessarine::cli {

/// Audio that arrives through standard input, a pipe, a FIFO or a device,
/// copied once into an unlinked file on disk (diskBackedTemporaryFolder()), so
/// that it can be read like any audio file: decoders seek, and a transcription
/// opens its file more than once, which a stream cannot give twice.
///
/// Waiting for data checks the stop token every 200 ms, so Ctrl-C ends a copy
/// from a FIFO nobody writes to. The copy holds at most maxBytes (4 GiB, the
/// size limit of a WAV file).
///
/// Not thread-safe: one owner.
class StagedInput {
public:
    static constexpr std::uint64_t maxBytes = std::uint64_t{4} << 30;

    /// Copies standard input. Throws SystemError (a terminal is refused: audio
    /// is piped in) or CancellationError.
    static StagedInput fromStandardInput(const std::stop_token& stop);
    /// Copies the stream at `path` (a FIFO is opened without waiting for a
    /// writer). Throws SystemError or CancellationError.
    static StagedInput fromStream(const std::filesystem::path& path, const std::stop_token& stop);

    /// Whether `path` names something that is not a regular file or a folder:
    /// a FIFO, a character device or a socket (/dev/stdin of a pipe is one).
    static bool isStream(const std::filesystem::path& path);

    StagedInput(StagedInput&& other) noexcept;
    StagedInput& operator=(StagedInput&&) = delete;
    StagedInput(const StagedInput&) = delete;
    ~StagedInput();

    /// A path that opens the copy.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    StagedInput(int fd, std::filesystem::path path, bool named) : fd_(fd), path_(std::move(path)), named_(named) {}
    static StagedInput copy(int source, const std::stop_token& stop);

    int fd_ = -1;
    std::filesystem::path path_;
    /// Whether the copy has a name to remove (where /proc cannot open an unlinked file).
    bool named_ = false;
};

}  // namespace tessarine::cli
