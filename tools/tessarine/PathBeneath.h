#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarine::cli {

/// How openBeneath resolves a path: the kernel's openat2 where it has one, or
/// component by component.
enum class BeneathResolution { automatic, componentwise };

/// Opens `segments` (plain names: no "", ".", ".." or "/") one below the other
/// beneath the folder `rootFd`, with `flags` (O_CLOEXEC is added), never
/// following a symbolic link and never leaving the folder, whatever is renamed
/// or swapped meanwhile: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
/// where the kernel has it, else one openat with O_NOFOLLOW per component.
/// Returns the descriptor, or -1 with errno set (ELOOP or EXDEV for a symbolic
/// link on the way, ENOENT, ENOTDIR, EACCES...). No segments open the root
/// itself again.
int openBeneath(int rootFd, const std::vector<std::string>& segments, int flags,
                BeneathResolution resolution = BeneathResolution::automatic);

}  // namespace tessarine::cli
