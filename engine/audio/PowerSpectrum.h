#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace tessarine {

/// The power spectrum of short real frames: a Hann window, a radix-2 FFT of the
/// frame length, and |X(k)|² for the bins 0 ... N/2.
///
/// Thread safety: compute() uses the object's scratch space; one thread per
/// object.
class PowerSpectrum {
public:
    /// `frameLength` must be a power of two of at least 4 (std::invalid_argument).
    explicit PowerSpectrum(std::size_t frameLength);

    std::size_t frameLength() const noexcept { return window_.size(); }
    std::size_t binCount() const noexcept { return window_.size() / 2 + 1; }

    /// Writes binCount() powers of `frame` (frameLength() samples, else
    /// std::invalid_argument) into `power`.
    void compute(std::span<const float> frame, std::span<float> power);

private:
    std::vector<float> window_;
    std::vector<std::complex<float>> twiddles_;
    std::vector<std::size_t> bitReversed_;
    std::vector<std::complex<float>> scratch_;
};

}  // namespace tessarine
