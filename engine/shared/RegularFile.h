#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tessarine {

/// Opens `path` read-only when it is a regular file, without ever blocking: a
/// FIFO without a writer, a device such as /dev/zero or a directory is refused
/// before anything is read. Returns a blocking, close-on-exec descriptor the
/// caller closes. Throws SystemError (domain "POSIX"): the open's own errno, or
/// EISDIR "Is a directory", or ESPIPE "Not a regular file (a pipe, device or
/// socket)".
int openRegularFile(const std::filesystem::path& path);

/// The whole content of the regular file `path` (see openRegularFile) when it
/// holds at most `maxBytes` bytes; a longer one throws SystemError EFBIG
/// "File too large: more than <maxBytes> bytes". Reading stops after
/// `maxBytes` + 1 bytes, also when the file grows while it is read.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace tessarine
