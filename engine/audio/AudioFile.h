#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace tessarine {

/// An audio file open for reading through libsndfile (WAV, FLAC, Ogg Vorbis and
/// Opus, MP3 and whatever else the installed library decodes), read as 32-bit
/// float frames in -1...1 with the channels interleaved.
///
/// Failures are SystemError with domain "libsndfile", the library's error
/// number as code and its own text unchanged ("Format not recognised." ...).
///
/// Thread safety: none; one thread at a time.
class AudioFile {
public:
    /// Opens `path`; throws SystemError when libsndfile cannot.
    static AudioFile open(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    double sampleRate() const noexcept { return sampleRate_; }
    int channelCount() const noexcept { return channels_; }
    /// Frames the file declares (a damaged file may hold fewer).
    std::int64_t frameCount() const noexcept { return frames_; }

    /// Reads up to `output.size() / channelCount()` frames into `output`
    /// (interleaved) and returns how many were read: 0 at the end. Throws
    /// SystemError when the data cannot be decoded.
    std::int64_t read(std::span<float> output);

private:
    struct Handle;
    AudioFile(std::unique_ptr<Handle> handle, double sampleRate, int channels, std::int64_t frames);

    std::unique_ptr<Handle> handle_;
    double sampleRate_;
    int channels_;
    std::int64_t frames_;
};

}  // namespace tessarine
