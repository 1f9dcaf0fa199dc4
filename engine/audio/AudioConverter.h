#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "audio/AudioConverterError.h"
#include "audio/AudioFormat.h"
#include "audio/CapturedSampleBuffer.h"
#include "audio/PcmBuffer.h"
#include "shared/AppLogger.h"

namespace tessarine {

/// Turns audio of any layout (PCM buffers, audio files, captured blocks, sample
/// lists at another rate) into the engine's working form: a flat list of 32-bit
/// float samples, one channel, at the target rate.
///
/// Channels are averaged into one. Rates are converted with libsoxr's
/// very-high-quality recipe; buffers of three or more channels go through the
/// plain linear resampler instead (see LinearResampler.h). Only the target
/// format's rate shapes the output; all four of its fields decide whether a
/// buffer is already in the target format.
///
/// Errors: AudioConverterError as each call says; opening and reading files
/// raise SystemError (domain "libsndfile") with the library's own text. No call
/// returns partial samples.
///
/// Thread safety: the converter keeps no state between calls; any number of
/// threads may use one converter at once.
class AudioConverter {
public:
    /// Converts to `targetFormat`, by default 32-bit float mono non-interleaved
    /// at 16000 Hz. With `debug`, every conversion logs a debug line (category
    /// "AudioConverter").
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    /// Converts to 32-bit float mono non-interleaved at `sampleRate`.
    static AudioConverter withSampleRate(double sampleRate, bool debug = false);

    const AudioFormat& targetFormat() const noexcept { return targetFormat_; }
    /// Whether `format` equals the target format in rate, channels, sample type
    /// and interleaving.
    bool isTargetFormat(const AudioFormat& format) const noexcept { return format == targetFormat_; }

    /// The buffer's first channel when it is in the target format (no samples
    /// when it has no float channel data), else the buffer converted.
    std::vector<float> resampleBuffer(const PcmBuffer& buffer) const;

    /// Reads the whole file, mixes it to one channel and converts it to the
    /// target rate. A file without frames gives no samples and no error. A
    /// triggered `stop` ends the reading with CancellationError.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path, std::stop_token stop = {}) const;

    /// Mono samples at `sampleRate` converted to the target rate; unchanged when
    /// the rates are equal. failedToCreateSourceFormat for a rate that is not
    /// positive and finite.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

    /// The captured block as a PCM buffer: sampleBufferFormatMissing without a
    /// format, failedToCreateSourceFormat for an unusable one,
    /// failedToCreateBuffer when no buffer can hold it, and
    /// sampleBufferCopyFailed(-EINVAL) when its bytes are not exactly
    /// sampleCount frames of that format.
    PcmBuffer extractPcmBuffer(const CapturedSampleBuffer& captured) const;
    /// extractPcmBuffer, then resampleBuffer.
    std::vector<float> resampleSampleBuffer(const CapturedSampleBuffer& captured) const;

private:
    std::vector<float> convert(const PcmBuffer& buffer, const AudioFormat& destination) const;
    std::vector<float> convertMono(std::span<const float> mono, double sourceRate, double destinationRate) const;
    /// The debug line of a conversion, when debugging.
    void logConversion(std::size_t inputFrames, std::size_t outputSamples) const;

    AppLogger logger_;
    AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace tessarine
