#pragma once

#include <cstdint>
#include <span>

namespace tessarine {

/// Where long-audio chunks read their samples (16 kHz mono float) from.
///
/// Thread safety: implementations allow concurrent calls of both members.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;

    /// Copies min(count, sampleCount − offset, destination.size()) samples
    /// starting at `offset` to the front of `destination`; nothing when count ≤ 0,
    /// the source is empty or offset ≥ sampleCount. A negative offset counts as
    /// 0. Samples not copied leave `destination` as it was (callers pass zeros).
    /// May throw (a disk-backed source reads a file).
    virtual void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const = 0;
};

/// A source over samples in memory, which it does not own: the caller keeps
/// them alive and unchanged while the source is used.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::span<const float> samples) : samples_(samples) {}

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::span<const float> samples_;
};

}  // namespace tessarine
