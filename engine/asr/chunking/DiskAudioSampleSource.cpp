/*
 * An audio file is turned into mono floats at the requested rate and kept in an unlinked temporary
 * file, from which ranges are read back on demand. Conversion goes block by block through reading,
 * mixing to mono and, if the rates differ, resampling, so memory use doesn't grow with the length
 * of the audio. The sample count is the shared state: it gives the write position for appends and
 * the upper bound for reads.
 */
#include "asr/chunking/DiskAudioSampleSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "asr/ASRError.h"
#include "audio/AudioFile.h"
#include "audio/MonoMix.h"
#include "shared/Error.h"
#include "shared/StreamingResampler.h"
#include "shared/TemporaryFolder.h"

namespace tessarine {

namespace {

/// Frames read from the audio file per step: large enough to keep libsndfile
/// and the resampler efficient, small enough to keep memory flat.
constexpr std::int64_t kBlockFrames = 65536;

ASRError fileError(const std::filesystem::path& path, int errnoValue) {
    return ASRError::fileAccessFailed(path, SystemError::fromErrno(errnoValue).description());
}

}  // namespace

std::unique_ptr<DiskAudioSampleSource> DiskAudioSampleSource::convert(const std::filesystem::path& audioFile,
                                                                      double sampleRate, std::stop_token stop) {
    // Opened before the temporary file is created, so an input that can't be opened leaves nothing
    // behind.
    AudioFile file = AudioFile::open(audioFile);

    const std::filesystem::path folder = diskBackedTemporaryFolder();
    std::string pattern = (folder / "tessarine-samples-XXXXXX").string();
    // mkostemp replaces the X characters in place, so `pattern` holds the real name afterwards,
    // for the unlink and for later error messages. O_CLOEXEC keeps the descriptor from programs
    // started by exec.
    const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) throw fileError(folder, errno);
    // Unlinked at once: the storage goes away with the descriptor, on every path.
    ::unlink(pattern.c_str());
    std::unique_ptr<DiskAudioSampleSource> source(new DiskAudioSampleSource(descriptor, pattern));

    std::optional<StreamingResampler> resampler;
    if (file.sampleRate() != sampleRate) {
        try {
            // One channel is enough, because blocks are mixed to mono before they reach the
            // resampler.
            resampler.emplace(file.sampleRate(), sampleRate, 1);
        } catch (const Error& e) {
            throw ASRError::streamingConversionFailed(e.description());
        }
    }

    const int channels = file.channelCount();
    // Sized for interleaved channels: stereo needs 65,536 × 2 = 131,072 floats.
    std::vector<float> block(static_cast<std::size_t>(kBlockFrames * channels));
    std::vector<float> mono;
    std::vector<float> converted;
    while (true) {
        // Checked once per block, so a stop takes effect after at most the block in progress. The
        // throw destroys `source`, which closes the descriptor and frees the storage.
        if (stop.stop_requested()) throw CancellationError();
        const std::int64_t frames = file.read(block);
        if (frames == 0) break;
        mono.clear();
        // A read may return fewer frames than the block holds, so only the filled front part is
        // mixed; the rest is left from earlier reads.
        appendMonoMix(std::span<const float>(block).first(static_cast<std::size_t>(frames * channels)), channels, mono);
        if (!resampler) {
            source->appendSamples(mono.data(), mono.size());
            continue;
        }
        converted.clear();
        try {
            resampler->process(mono, converted);
        } catch (const Error& e) {
            throw ASRError::streamingConversionFailed(e.description());
        }
        source->appendSamples(converted.data(), converted.size());
    }
    // Runs once after the last block, so output the resampler gives only at the end is stored too.
    if (resampler) {
        converted.clear();
        try {
            resampler->flush(converted);
        } catch (const Error& e) {
            throw ASRError::streamingConversionFailed(e.description());
        }
        source->appendSamples(converted.data(), converted.size());
    }
    return source;
}

DiskAudioSampleSource::~DiskAudioSampleSource() { ::close(descriptor_); }

// pwrite may accept only part of the data, so the loop advances by what was written. The count
// grows only after everything is stored; after a failure it still covers just the complete
// appends.
void DiskAudioSampleSource::appendSamples(const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t remaining = count * sizeof(float);
    // The position is in bytes: with 1,000 samples stored and 4-byte floats, writing starts at
    // byte 4,000.
    auto offset = static_cast<off_t>(sampleCount_ * static_cast<std::int64_t>(sizeof(float)));
    while (remaining > 0) {
        const ssize_t written = ::pwrite(descriptor_, bytes, remaining, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw fileError(temporaryPath_, errno);
        }
        bytes += written;
        offset += written;
        remaining -= static_cast<std::size_t>(written);
    }
    sampleCount_ += static_cast<std::int64_t>(count);
}

// Copies as much as the request, the stored audio and the destination allow, leaving the rest of
// the destination untouched. pread takes its own position, so reads don't disturb one another
// through a shared file offset.
void DiskAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const {
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (count <= 0 || sampleCount_ == 0 || start >= sampleCount_) return;
    // With 1,000 samples stored, offset 900, count 300 and room for 200, this gives min(300, 100,
    // 200) = 100. The return above keeps the difference positive.
    const std::int64_t n = std::min({count, sampleCount_ - start, static_cast<std::int64_t>(destination.size())});
    auto* bytes = reinterpret_cast<char*>(destination.data());
    std::size_t remaining = static_cast<std::size_t>(n) * sizeof(float);
    auto position = static_cast<off_t>(start * static_cast<std::int64_t>(sizeof(float)));
    while (remaining > 0) {
        const ssize_t got = ::pread(descriptor_, bytes, remaining, position);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fileError(temporaryPath_, errno);
        // The file holds exactly sampleCount floats; a short file was changed under us.
        if (got == 0) throw fileError(temporaryPath_, EIO);
        bytes += got;
        position += got;
        remaining -= static_cast<std::size_t>(got);
    }
}

}  // namespace tessarine
