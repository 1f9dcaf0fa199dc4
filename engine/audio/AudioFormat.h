#pragma once

#include <cstddef>
#include <string>

namespace tessarine {

/// How one sample is stored.
enum class SampleType {
    float32,
    float64,
    /// Signed 16-bit integers; full scale is 32768.
    int16,
    /// Signed 32-bit integers; full scale is 2147483648.
    int32,
};

/// Bytes per sample (4, 8, 2, 4).
std::size_t bytesPerSample(SampleType type) noexcept;

/// The layout of PCM audio: rate, channel count, sample type and whether the
/// channels are interleaved in one block (L R L R ...) or stored one block per
/// channel. A plain value.
struct AudioFormat {
    double sampleRate = 16000;
    int channelCount = 1;
    SampleType sampleType = SampleType::float32;
    bool interleaved = false;

    /// 32-bit float, one channel, non-interleaved, at `sampleRate`: the engine's
    /// working format at 16000 Hz.
    static AudioFormat monoFloat(double sampleRate);

    /// A positive, finite rate and at least one channel.
    bool isValid() const noexcept;

    /// "48000.0 Hz, 2 ch, float32, interleaved".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;
};

}  // namespace tessarine
