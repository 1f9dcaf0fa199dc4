#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tessarine {

/// A sample-rate converter for audio that arrives in blocks: the filter state is
/// carried from one block to the next, so converting a stream block by block
/// gives the same samples as converting it in one piece (no clicks or gaps at
/// block edges). Uses libsoxr's very-high-quality recipe on 32-bit float
/// samples, interleaved when there is more than one channel.
///
/// The converter delays its output by a few milliseconds; `flush()` returns the
/// held-back tail at the end of a stream.
///
/// Thread-safety: none; one thread at a time (calls may move between threads
/// when the caller orders them, e.g. under a lock or across a thread join).
class StreamingResampler {
public:
    /// Throws SystemError (domain "libsoxr", the library's own text) when the
    /// rates or the channel count are not usable.
    StreamingResampler(double inputRate, double outputRate, unsigned channels = 1);
    ~StreamingResampler();

    StreamingResampler(StreamingResampler&&) noexcept;
    StreamingResampler& operator=(StreamingResampler&&) noexcept;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }
    unsigned channels() const noexcept { return channels_; }

    /// Converts one block of `input.size() / channels()` whole frames and
    /// appends the output it yields to `output`. Allocates only when `output`
    /// lacks capacity, so a caller that reuses one cleared vector per block
    /// converts without allocating once the vector has grown. Every frame given
    /// is taken: a library failure, or a converter that stops taking input,
    /// throws SystemError (call reset() before using the converter again), and
    /// a block that is not whole frames throws std::invalid_argument before
    /// anything is converted.
    void process(std::span<const float> input, std::vector<float>& output);

    /// Ends the stream: appends the output still held in the filter to `output`.
    /// Afterwards the converter starts a new stream.
    void flush(std::vector<float>& output);

    /// Drops the filter state and starts a new stream.
    void reset();

private:
    struct Soxr;

    double inputRate_;
    double outputRate_;
    unsigned channels_;
    std::unique_ptr<Soxr> soxr_;
};

}  // namespace tessarine
