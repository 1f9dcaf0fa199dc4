#pragma once

#include <filesystem>
#include <optional>

namespace tessarine {

/// The folder for the engine's large temporary files (audio converted for
/// transcription from disk, about 230 MB per hour): the first of $TMPDIR,
/// $XDG_CACHE_HOME (default ~/.cache), /var/tmp and /tmp that is a writable
/// folder on a disk. Memory-backed file systems (tmpfs, ramfs; /tmp on many
/// distributions) are passed over, because a file there takes RAM; only when
/// every candidate is memory-backed is the first writable one used. An
/// explicit $TMPDIR on a disk is honoured first.
///
/// Thread safety: reads the environment; call from any thread.
std::filesystem::path diskBackedTemporaryFolder();

/// Whether the file system holding `folder` keeps its files in memory; none
/// when it cannot be examined.
std::optional<bool> isMemoryBacked(const std::filesystem::path& folder);

}  // namespace tessarine
