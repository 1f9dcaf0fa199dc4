#pragma once

#include <filesystem>
#include <span>

namespace tessarine::testing {

/// Containers and encodings test audio files are written in.
enum class AudioFileType { wav16, wavFloat, flac, oggVorbis, oggOpus };

/// Writes `interleavedSamples` (frames × channels floats) to `path` with
/// libsndfile. Throws std::runtime_error with libsndfile's text when it cannot.
void writeAudioFile(const std::filesystem::path& path, std::span<const float> interleavedSamples, int sampleRate,
                    int channels, AudioFileType type);

}  // namespace tessarine::testing
