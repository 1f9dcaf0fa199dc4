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
/// Only regular files are read; opening never blocks. A file is refused when
/// its header is implausible for audio: a rate outside 1 kHz...768 kHz, or no
/// channels or more than 256, so that a few bytes of header cannot make a
/// conversion allocate or write gigabytes.
///
/// Errors are SystemError:
/// - opening the path: domain "POSIX" with the system's text ("No such file or
///   directory", "Is a directory", "Not a regular file (a pipe, device or socket)");
/// - libsndfile's refusals and decoding failures: domain "libsndfile", the
///   library's error number and its own text unchanged ("Format not
///   recognised." ...), always this file's own (libsndfile keeps the error of a
///   failed open in one process-wide slot, so opens are serialised); a header
///   without a rate or channels is described as such;
/// - an implausible header or samples that are not finite numbers (NaN,
///   infinity): domain "AudioFile" with a text naming the problem.
///
/// Thread safety: none; one thread at a time. Different files may be opened
/// and read on different threads at once.
class AudioFile {
public:
    static constexpr double minimumSampleRate = 1000;
    static constexpr double maximumSampleRate = 768000;
    static constexpr int maximumChannelCount = 256;

    /// Opens `path`; throws SystemError as above.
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
    /// SystemError when the data cannot be decoded or a sample read is NaN or
    /// infinite.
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
