#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/AudioFormat.h"

namespace tessarine {

/// A block of PCM audio in a given format: room for `frameCapacity` frames of
/// which the first `frameLength` are valid. Interleaved formats keep one block
/// of frames; non-interleaved formats one block per channel. New buffers are
/// zero-filled. A plain value (copying copies the samples).
///
/// Thread safety: none of its own; one writer at a time.
class PcmBuffer {
public:
    /// A zero-filled buffer with frameLength 0, or none when the format is not
    /// valid or the capacity is negative or too large to address.
    static std::optional<PcmBuffer> make(const AudioFormat& format, std::int64_t frameCapacity);

    /// A buffer in `format` holding `interleavedSamples` (frames × channels
    /// floats, L R L R ... whatever the format's own layout), converted to the
    /// format's sample type (integers are scaled and clamped). None as for make().
    static std::optional<PcmBuffer> fromInterleavedFloats(const AudioFormat& format,
                                                          std::span<const float> interleavedSamples);

    const AudioFormat& format() const noexcept { return format_; }
    std::int64_t frameCapacity() const noexcept { return frameCapacity_; }
    std::int64_t frameLength() const noexcept { return frameLength_; }
    /// Clamped to 0...frameCapacity.
    void setFrameLength(std::int64_t frames) noexcept;

    /// True for 32-bit float formats: the buffer has float channel data.
    bool hasFloatChannelData() const noexcept { return format_.sampleType == SampleType::float32; }

    /// Number of storage blocks: 1 for interleaved formats, else the channel count.
    int blockCount() const noexcept { return format_.interleaved ? 1 : format_.channelCount; }
    /// Storage block `index` (frameCapacity samples of one channel, or frameCapacity
    /// interleaved frames).
    std::byte* blockData(int index) noexcept;
    const std::byte* blockData(int index) const noexcept;
    /// Bytes of one block.
    std::size_t blockBytes() const noexcept;

    /// Sample `frame` of `channel` as a float (integers scaled to -1...1).
    float sample(int channel, std::int64_t frame) const noexcept;
    /// Stores `value` in the format's sample type (integers scaled and clamped).
    void setSample(int channel, std::int64_t frame, float value) noexcept;

private:
    PcmBuffer(const AudioFormat& format, std::int64_t frameCapacity);
    std::size_t offsetOf(int channel, std::int64_t frame) const noexcept;

    AudioFormat format_;
    std::int64_t frameCapacity_ = 0;
    std::int64_t frameLength_ = 0;
    std::vector<std::byte> storage_;
};

}  // namespace tessarine
