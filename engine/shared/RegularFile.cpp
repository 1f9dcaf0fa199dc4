/*
 * Opens and reads files while refusing whatever is not a regular file. The opener checks the type
 * on the descriptor it has just opened, and the reader builds on it, reading into a buffer that
 * never grows past the limit plus one byte.
 */
#include "shared/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "shared/Error.h"

namespace tessarine {

int openRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SystemError::fromErrno(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw SystemError::fromErrno(error);
    }
    // The descriptor is tested, not the path, so the type checked belongs to the very file that is
    // read later.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        if (S_ISDIR(info.st_mode)) throw SystemError::fromErrno(EISDIR);
        throw SystemError("POSIX", ESPIPE, "Not a regular file (a pipe, device or socket)");
    }
    // The file is known to be regular now, so O_NONBLOCK is cleared while the other status flags
    // are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        throw SystemError::fromErrno(error);
    }
    return fd;
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    const int fd = openRegularFile(path);
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto tooLarge = [&] {
        return SystemError("POSIX", EFBIG, "File too large: more than " + std::to_string(maxBytes) + " bytes");
    };
    struct stat info {};
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > maxBytes) throw tooLarge();

    std::string content;
    // The extra byte leaves room for the read that reports the end: a 10-byte file gets 11 bytes,
    // the first read can fill 10 and the next returns 0 without growing the buffer.
    content.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), maxBytes) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            // A full buffer of maxBytes + 1 proves the file too long. With a limit of 100 and a
            // reported size of 60, the buffer goes from 61 to 101 bytes.
            if (content.size() > maxBytes) throw tooLarge();
            content.resize(std::min(content.size() * 2, maxBytes + 1));
        }
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemError::fromErrno(errno);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) throw tooLarge();
    content.resize(filled);
    return content;
}

}  // namespace tessarine
