/*
 * Stores PCM audio of any supported sample type in one run of bytes and gives access to it as
 * floats. make checks the format and size before the constructor allocates; sample and setSample
 * then find their bytes through offsetOf and convert between the stored type and float. Block
 * sizes and offsets follow the capacity, while the frame length only says how much of it is in
 * use.
 */
#include "audio/PcmBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessarine {

namespace {

// Copying the bytes avoids the alignment and aliasing rules that a cast of the byte pointer to T
// would have to meet.
template <class T> T load(const std::byte* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void store(std::byte* p, T v) noexcept { std::memcpy(p, &v, sizeof v); }

template <class Int> Int scaledInteger(float value) noexcept {
    // Full scale is the magnitude of the lowest integer, 32768 for int16, which matches the
    // divisor in sample().
    constexpr double scale = -static_cast<double>(std::numeric_limits<Int>::min());
    // A NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(value)) return 0;
    const double scaled = std::round(static_cast<double>(value) * scale);
    // Positive full scale is one step too large for the type: 1.0 scales to 32768 and is clamped
    // to 32767, while -1.0 fits as -32768. Infinities end at the limits too.
    return static_cast<Int>(std::clamp(scaled, static_cast<double>(std::numeric_limits<Int>::min()),
                                       static_cast<double>(std::numeric_limits<Int>::max())));
}

}  // namespace

PcmBuffer::PcmBuffer(const AudioFormat& format, std::int64_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    storage_.resize(static_cast<std::size_t>(frameCapacity) * static_cast<std::size_t>(format.channelCount) *
                    bytesPerSample(format.sampleType));
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::int64_t frameCapacity) {
    if (!format.isValid() || frameCapacity < 0) return std::nullopt;
    const std::size_t frameBytes =
        static_cast<std::size_t>(format.channelCount) * bytesPerSample(format.sampleType);
    // Dividing the limit avoids the overflow that multiplying could cause, so the constructor's
    // size product cannot wrap. isValid has already ensured that frameBytes is not zero.
    if (static_cast<std::uint64_t>(frameCapacity) > std::numeric_limits<std::size_t>::max() / frameBytes) {
        return std::nullopt;
    }
    try {
        return PcmBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<PcmBuffer> PcmBuffer::fromInterleavedFloats(const AudioFormat& format,
                                                          std::span<const float> interleavedSamples) {
    if (!format.isValid()) return std::nullopt;
    const auto channels = static_cast<std::size_t>(format.channelCount);
    // Samples beyond the last whole frame are dropped: 7 samples in stereo make 3 frames.
    const auto frames = static_cast<std::int64_t>(interleavedSamples.size() / channels);
    auto buffer = make(format, frames);
    if (!buffer) return std::nullopt;
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < format.channelCount; ++c) {
            buffer->setSample(c, f, interleavedSamples[static_cast<std::size_t>(f) * channels + static_cast<std::size_t>(c)]);
        }
    }
    // make sets the capacity; the number of frames in use is set separately once they are written.
    buffer->setFrameLength(frames);
    return buffer;
}

// Requests outside the capacity are clamped without an error, so 5000 frames in a buffer of 4096
// become 4096.
void PcmBuffer::setFrameLength(std::int64_t frames) noexcept { frameLength_ = std::clamp<std::int64_t>(frames, 0, frameCapacity_); }

std::size_t PcmBuffer::blockBytes() const noexcept {
    // Measured over the whole capacity, so a shorter frame length does not move the blocks.
    return storage_.size() / static_cast<std::size_t>(blockCount());
}

std::byte* PcmBuffer::blockData(int index) noexcept { return storage_.data() + static_cast<std::size_t>(index) * blockBytes(); }

const std::byte* PcmBuffer::blockData(int index) const noexcept {
    return storage_.data() + static_cast<std::size_t>(index) * blockBytes();
}

// Channel and frame are not range-checked; callers keep them within the format and capacity. For
// stereo float32 with 100 frames of capacity, channel 1 of frame 10 lies at byte (10 × 2 + 1) × 4
// = 84 interleaved, or 400 + 40 = 440 with one block per channel.
std::size_t PcmBuffer::offsetOf(int channel, std::int64_t frame) const noexcept {
    const std::size_t bytes = bytesPerSample(format_.sampleType);
    const auto f = static_cast<std::size_t>(frame);
    const auto c = static_cast<std::size_t>(channel);
    if (format_.interleaved) return (f * static_cast<std::size_t>(format_.channelCount) + c) * bytes;
    return c * blockBytes() + f * bytes;
}

float PcmBuffer::sample(int channel, std::int64_t frame) const noexcept {
    const std::byte* p = storage_.data() + offsetOf(channel, frame);
    switch (format_.sampleType) {
        case SampleType::float32: return load<float>(p);
        case SampleType::float64: return static_cast<float>(load<double>(p));
        case SampleType::int16: return static_cast<float>(load<std::int16_t>(p) / 32768.0);
        // Dividing as double keeps all 32 bits until the single rounding to float at the end.
        case SampleType::int32: return static_cast<float>(load<std::int32_t>(p) / 2147483648.0);
    }
    return 0;
}

void PcmBuffer::setSample(int channel, std::int64_t frame, float value) noexcept {
    std::byte* p = storage_.data() + offsetOf(channel, frame);
    switch (format_.sampleType) {
        case SampleType::float32: store(p, value); break;
        // Float types are stored unscaled and unclamped, so values beyond -1...1 survive here but
        // not in the integer types.
        case SampleType::float64: store(p, static_cast<double>(value)); break;
        case SampleType::int16: store(p, scaledInteger<std::int16_t>(value)); break;
        case SampleType::int32: store(p, scaledInteger<std::int32_t>(value)); break;
    }
}

}  // namespace tessarine
