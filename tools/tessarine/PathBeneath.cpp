#include "PathBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessarine::cli {

namespace {

/// Cleared once the kernel (or a seccomp filter) refuses openat2 as a whole.
std::atomic<bool> gOpenat2Available{true};

int openComponentwise(int rootFd, const std::vector<std::string>& segments, int flags) {
    if (segments.empty()) return ::openat(rootFd, ".", flags | O_CLOEXEC);
    int current = rootFd;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        const int next = ::openat(current, segments[i].c_str(),
                                  (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        // With O_DIRECTORY the kernel may test the link itself and answer
        // ENOTDIR; a link on the way is ELOOP whichever check came first.
        struct stat link {};
        if (next < 0 && error == ENOTDIR && ::fstatat(current, segments[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            error = ELOOP;
        }
        if (current != rootFd) ::close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    return current;
}

}  // namespace

int openBeneath(int rootFd, const std::vector<std::string>& segments, int flags, BeneathResolution resolution) {
#ifdef SYS_openat2
    if (resolution == BeneathResolution::automatic && gOpenat2Available.load(std::memory_order_relaxed)) {
        std::string path = ".";
        for (const std::string& segment : segments) path += "/" + segment;
        open_how how{};
        how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Older kernels answer ENOSYS; container filters often EPERM.
        if (errno != ENOSYS && errno != EPERM) return -1;
        gOpenat2Available.store(false, std::memory_order_relaxed);
    }
#endif
    return openComponentwise(rootFd, segments, flags);
}

}  // namespace tessarine::cli
