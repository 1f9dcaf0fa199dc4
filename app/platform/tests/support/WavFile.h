#pragma once

#include <filesystem>

namespace vesperly::testsupport {

/// Writes a 16-bit PCM WAV file holding a sine of `frequency` Hz at peak
/// `amplitude` (0...1) for `seconds`, the same on every channel.
void writeSineWav(const std::filesystem::path& file, unsigned rate, unsigned channels, double seconds,
                  double frequency, double amplitude);

}  // namespace vesperly::testsupport
