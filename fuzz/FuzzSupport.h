#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessarine::fuzz {

/// A folder of this fuzzing process for the files an input is written to
/// (under $TMPDIR or /tmp; in memory when that is a tmpfs). Removed at exit.
const std::filesystem::path& scratchFolder();

/// Replaces the file at `path` with `bytes`.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

/// Keeps the engine's log entries out of the journal; its warnings still go to
/// standard error (run with -close_fd_mask=2 to drop them).
void silenceEngineLog();

}  // namespace tessarine::fuzz
