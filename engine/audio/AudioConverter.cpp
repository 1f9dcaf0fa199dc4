/*
 * Brings PCM buffers, files, captured blocks and sample lists to one float channel at the target
 * rate. A captured block first becomes a PcmBuffer and then takes the buffer route; a file is read
 * and mixed block by block and then takes the sample-list route. Buffers of one or two channels
 * and sample lists meet in convertMono, while wider buffers go to the linear resampler. The calls
 * share just the target format, logger and debug flag, all set at construction.
 */
#include "audio/AudioConverter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio/AudioFile.h"
#include "audio/LinearResampler.h"
#include "audio/MonoMix.h"
#include "shared/Error.h"
#include "shared/NumberFormat.h"
#include "shared/StreamingResampler.h"

namespace tessarine {

namespace {

/// The first `frameLength` frames averaged over the channels.
std::vector<float> mixToMono(const PcmBuffer& buffer) {
    // Counts the frames in use, not the buffer's capacity, so unused room at the end never reaches
    // the mix.
    const std::int64_t frames = buffer.frameLength();
    const int channels = buffer.format().channelCount;
    std::vector<float> mono(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += buffer.sample(c, i);
        mono[static_cast<std::size_t>(i)] = channels == 1 ? sum : sum / static_cast<float>(channels);
    }
    return mono;
}

// The finiteness test also turns away NaN and infinity, which a plain comparison with zero would
// not do for infinity.
bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0; }

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(AudioFormat::monoFloat(16000))), debug_(debug) {}

AudioConverter AudioConverter::withSampleRate(double sampleRate, bool debug) {
    return AudioConverter(AudioFormat::monoFloat(sampleRate), debug);
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    // The match covers all four fields. Interleaved mono float at 16000 Hz therefore differs from
    // the default target and goes through convert, where the equal rates leave its samples
    // unresampled.
    if (!isTargetFormat(buffer.format())) return convert(buffer, targetFormat_);
    if (!buffer.hasFloatChannelData()) return {};
    if (!buffer.format().interleaved) {
        // In a non-interleaved buffer block 0 is channel 0 as consecutive floats, so it can be
        // copied in one range. The interleaved case below has to step over the other channels
        // frame by frame.
        const auto* first = reinterpret_cast<const float*>(buffer.blockData(0));
        return std::vector<float>(first, first + buffer.frameLength());
    }
    std::vector<float> first(static_cast<std::size_t>(buffer.frameLength()));
    for (std::int64_t i = 0; i < buffer.frameLength(); ++i) first[static_cast<std::size_t>(i)] = buffer.sample(0, i);
    return first;
}

std::vector<float> AudioConverter::convert(const PcmBuffer& buffer, const AudioFormat& destination) const {
    const AudioFormat& source = buffer.format();
    // From three channels on, the buffer must hold float channel data or the call throws
    // failedToCreateBuffer. One or two channels accept every sample type, because mixToMono reads
    // through sample(), which scales integers to floats.
    if (source.channelCount >= 3) {
        std::vector<float> out = mixDownAndResampleLinearly(buffer, destination.sampleRate);
        if (debug_) {
            logger_.debug("Manual resampling: " + std::to_string(source.channelCount) + " channels → mono, " +
                          shortestDecimal(source.sampleRate) + "Hz → " + shortestDecimal(destination.sampleRate) + "Hz");
        }
        return out;
    }
    const std::vector<float> mono = mixToMono(buffer);
    std::vector<float> out = source.sampleRate == destination.sampleRate
                                 ? mono
                                 : convertMono(mono, source.sampleRate, destination.sampleRate);
    logConversion(static_cast<std::size_t>(buffer.frameLength()), out.size());
    return out;
}

void AudioConverter::logConversion(std::size_t inputFrames, std::size_t outputSamples) const {
    if (!debug_) return;
    // Both counts are per channel, so the ratio shows the rate change alone: 48000 stereo frames
    // giving 16000 samples log about 0.333.
    const double ratio = static_cast<double>(outputSamples) / static_cast<double>(inputFrames);
    logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(outputSamples) +
                  " samples, ratio: " + shortestDecimal(ratio));
}

std::vector<float> AudioConverter::convertMono(std::span<const float> mono, double sourceRate,
                                               double destinationRate) const {
    // The optional lets construction sit in a try block of its own, so that a refused pair of
    // rates is reported as failedToCreateConverter and not mixed up with a failure during
    // processing.
    std::optional<StreamingResampler> resampler;
    try {
        resampler.emplace(sourceRate, destinationRate, 1);
    } catch (const Error&) {
        throw AudioConverterError::failedToCreateConverter();
    }
    std::vector<float> out;
    try {
        // Room for the expected output, rounded up: 1600 samples from 16000 Hz to 48000 Hz reserve
        // 4800. A size the vector cannot provide ends as failedToCreateBuffer before any
        // resampling starts.
        out.reserve(static_cast<std::size_t>(std::ceil(destinationRate / sourceRate * static_cast<double>(mono.size()))));
    } catch (const std::exception&) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    try {
        resampler->process(mono, out);
        // Must follow the last input: flushing ends the stream, and without it the end of the
        // signal still held by the resampler would be missing.
        resampler->flush(out);
    } catch (const Error& e) {
        throw AudioConverterError::conversionFailed(e.description());
    }
    return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path, std::stop_token stop) const {
    AudioFile file = AudioFile::open(path);
    const double rate = file.sampleRate();
    const int channels = file.channelCount();

    std::vector<float> samples;
    // The declared length sizes the list; a damaged header must not make it huge.
    samples.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(file.frameCount(), 0, std::int64_t{1} << 24)));
    // Blocks hold about one second of audio but at least 4096 frames. At 44100 Hz a file of 100000
    // frames is read as 44100, 44100 and 11800 frames.
    const std::int64_t blockFrames = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(rate)), 4096);
    std::vector<float> block;
    std::int64_t position = 0;
    while (position < file.frameCount()) {
        // Checked before each block, so a stop takes effect within about a block of reading. The
        // resampling after the loop does not look at it.
        if (stop.stop_requested()) throw CancellationError();
        const std::int64_t frames = std::min(file.frameCount() - position, blockFrames);
        block.resize(static_cast<std::size_t>(frames * channels));
        const std::int64_t got = file.read(block);
        // A damaged file can end before its declared frame count. Without this exit position would
        // stop advancing and the loop would not end.
        if (got == 0) break;
        // Only the frames really read are mixed; after a short read the rest of the block holds no
        // audio of this file position.
        appendMonoMix(std::span<const float>(block).first(static_cast<std::size_t>(got * channels)), channels, samples);
        position += got;
    }
    if (samples.empty()) return {};
    // The samples are already mono here, so files of three or more channels also use convertMono,
    // unlike buffers of that width.
    if (rate != targetFormat_.sampleRate) return resample(samples, rate);
    return samples;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    // Tested before the rates, so an empty list gives an empty result even with an unusable rate.
    if (samples.empty()) return {};
    if (sampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
    if (!isUsableRate(sampleRate) || !isUsableRate(targetFormat_.sampleRate)) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    std::vector<float> out = convertMono(samples, sampleRate, targetFormat_.sampleRate);
    logConversion(samples.size(), out.size());
    return out;
}

PcmBuffer AudioConverter::extractPcmBuffer(const CapturedSampleBuffer& captured) const {
    if (!captured.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
    const AudioFormat& format = *captured.formatDescription;
    // Checked ahead of make, which answers a bad format and an impossible size with the same empty
    // optional; the order keeps the two errors apart. A negative sampleCount passes here and
    // becomes failedToCreateBuffer.
    if (!format.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
    std::optional<PcmBuffer> buffer = PcmBuffer::make(format, captured.sampleCount);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(captured.sampleCount);
    // The capacity equals sampleCount, so this is the exact size of the captured audio: 480 frames
    // of stereo int16 need 1920 bytes.
    const std::size_t expected = buffer->blockBytes() * static_cast<std::size_t>(buffer->blockCount());
    if (captured.data.size() != expected) throw AudioConverterError::sampleBufferCopyFailed(-EINVAL);
    // One copy fills all channels, since the blocks lie one after another in both layouts. The
    // guard keeps memcpy away from the possibly null pointers of empty vectors.
    if (expected > 0) std::memcpy(buffer->blockData(0), captured.data.data(), expected);
    return std::move(*buffer);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const CapturedSampleBuffer& captured) const {
    return resampleBuffer(extractPcmBuffer(captured));
}

}  // namespace tessarine
