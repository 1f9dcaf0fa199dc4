#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "asr/chunking/AudioSampleSource.h"

namespace tessarine {

/// An audio file converted to mono 32-bit float at the engine's rate and kept
/// on disk, so long recordings can be transcribed chunk by chunk without
/// holding them in memory. The file is converted block by block (the rate
/// conversion carries its state across blocks) into a temporary file in
/// $TMPDIR (else /tmp) that is unlinked as soon as it is created: it never
/// outlives the source, whatever way the process or the conversion ends.
///
/// Errors: opening or decoding the audio file raises libsndfile's SystemError
/// unchanged; a rate-conversion failure ASRError(streamingConversionFailed);
/// creating, writing or reading the temporary file ASRError(fileAccessFailed)
/// naming it; a requested stop CancellationError.
///
/// Thread safety: immutable once converted; copySamples may run on any number
/// of threads at once (positioned reads).
class DiskAudioSampleSource final : public AudioSampleSource {
public:
    static std::unique_ptr<DiskAudioSampleSource> convert(const std::filesystem::path& audioFile, double sampleRate,
                                                          std::stop_token stop = {});
    ~DiskAudioSampleSource() override;
    DiskAudioSampleSource(const DiskAudioSampleSource&) = delete;
    DiskAudioSampleSource& operator=(const DiskAudioSampleSource&) = delete;

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override;

    /// Where the temporary file was created (already unlinked).
    const std::filesystem::path& temporaryPath() const noexcept { return temporaryPath_; }

private:
    DiskAudioSampleSource(int descriptor, std::filesystem::path temporaryPath)
        : descriptor_(descriptor), temporaryPath_(std::move(temporaryPath)) {}

    void appendSamples(const float* samples, std::size_t count);

    int descriptor_;
    std::filesystem::path temporaryPath_;
    std::int64_t sampleCount_ = 0;
};

}  // namespace tessarine
