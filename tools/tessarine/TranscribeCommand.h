#pragma once

#include <string>
#include <vector>

namespace tessarine::cli {

/// `tessarine transcribe [--models DIR] [--json] [--threads N] [--language xx] FILE...`;
/// returns the exit status (0 all files transcribed, 1 a file or the models
/// failed, 2 usage error, 130 interrupted).
int runTranscribeCommand(const std::vector<std::string>& arguments);

}  // namespace tessarine::cli
