/*
 * Copies a stream that can be read only once into a temporary file and hands out a path that opens
 * the copy. Both factories refuse a terminal and pass their descriptor to copy(), which polls,
 * reads and writes until the input ends, a stop is requested or the size limit is passed. The
 * returned object owns the temporary descriptor, and its path works only while that object lives.
 */
#include "StagedInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "shared/Error.h"
#include "shared/TemporaryFolder.h"

namespace tessarine::cli {

namespace fs = std::filesystem;

namespace {

constexpr int kPollMilliseconds = 200;

// write() may take fewer bytes than asked, so the loop advances by what was taken: of 65536 bytes
// with 4096 written, 61440 remain.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemError::fromErrno(errno);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool StagedInput::isStream(const fs::path& path) {
    struct stat info {};
    // stat() follows symbolic links, so a link such as /dev/stdin is judged by what it points to.
    // A path that cannot be examined counts as no stream.
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
}

StagedInput StagedInput::fromStandardInput(const std::stop_token& stop) {
    if (::isatty(STDIN_FILENO) == 1) {
        throw SystemError("POSIX", ENOTTY, "Standard input is a terminal; pipe the audio into it");
    }
    return copy(STDIN_FILENO, stop);
}

StagedInput StagedInput::fromStream(const fs::path& path, const std::stop_token& stop) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer beyond any stop request.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SystemError::fromErrno(errno);
    // Closes the source on every way out, including when copy() throws; the staged copy has its
    // own descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::isatty(fd) == 1) throw SystemError("POSIX", ENOTTY, "The file is a terminal; pipe the audio into a file");
    return copy(fd, stop);
}

StagedInput StagedInput::copy(int source, const std::stop_token& stop) {
    const fs::path folder = diskBackedTemporaryFolder();
    std::string pattern = (folder / "tessarine-input-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw SystemError::fromErrno(errno);
    // Unlinked at once where /proc can still open it: nothing outlives the process.
    const bool viaProc = ::access("/proc/self/fd", X_OK) == 0;
    if (viaProc) ::unlink(pattern.c_str());
    // From here on the object owns the descriptor, so a throw below closes it and removes the name
    // if one is left.
    StagedInput staged(fd, viaProc ? fs::path("/proc/self/fd/" + std::to_string(fd)) : fs::path(pattern), !viaProc);

    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint64_t total = 0;
    while (true) {
        if (stop.stop_requested()) throw CancellationError();
        pollfd waiting{source, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw SystemError::fromErrno(errno);
        // A FIFO no writer has opened yet reports nothing and reads as empty:
        // only a reported event makes an empty read the end.
        if (ready == 0) continue;
        const ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw SystemError::fromErrno(errno);
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked before writing, so the file never grows past maxBytes. Exactly 4 GiB still
        // passes.
        if (total > maxBytes) {
            throw SystemError("POSIX", EFBIG,
                              "The input holds more than " + std::to_string(maxBytes >> 30) +
                                  " GiB; save it to a file and transcribe that");
        }
        writeAll(fd, buffer.data(), static_cast<std::size_t>(n));
    }
    return staged;
}

// The moved-from object is left with -1 and false, so its destructor neither closes the descriptor
// nor removes the file.
StagedInput::StagedInput(StagedInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), named_(std::exchange(other.named_, false)) {}

StagedInput::~StagedInput() {
    if (named_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessarine::cli
