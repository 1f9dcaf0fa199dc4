/*
 * Computes bin powers of a real frame by windowing it, reordering it and running an in-place FFT.
 * The constructor builds the window, twiddle and bit-reversal tables once for a fixed length. Each
 * compute() call reads those tables and overwrites the whole scratch array, so nothing carries
 * over between frames.
 */
#include "audio/PowerSpectrum.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tessarine {

PowerSpectrum::PowerSpectrum(std::size_t frameLength)
    : window_(frameLength), twiddles_(frameLength / 2), bitReversed_(frameLength), scratch_(frameLength) {
    // Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, but 480 &
    // 479 is 448. Zero would pass that test, so the lower bound rejects it.
    if (frameLength < 4 || (frameLength & (frameLength - 1)) != 0)
        throw std::invalid_argument("PowerSpectrum: the frame length must be a power of two of at least 4");
    const double n = static_cast<double>(frameLength);
    // Dividing by n, not n - 1, makes the window periodic: for n = 4 it is 0, 0.5, 1, 0.5.
    for (std::size_t i = 0; i < frameLength; ++i)
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n));
    for (std::size_t k = 0; k < frameLength / 2; ++k) {
        const double angle = -2 * std::numbers::pi * static_cast<double>(k) / n;
        twiddles_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < frameLength) ++bits;
    // With n = 8, index 1 (001) maps to 4 (100) and 3 (011) to 6 (110).
    for (std::size_t i = 0; i < frameLength; ++i) {
        std::size_t reversed = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) reversed |= std::size_t{1} << (bits - 1 - b);
        bitReversed_[i] = reversed;
    }
}

void PowerSpectrum::compute(std::span<const float> frame, std::span<float> power) {
    const std::size_t n = window_.size();
    if (frame.size() != n || power.size() != binCount())
        throw std::invalid_argument("PowerSpectrum: the frame or the output has the wrong size");
    for (std::size_t i = 0; i < n; ++i) scratch_[bitReversed_[i]] = {frame[i] * window_[i], 0.0f};
    // Iterative Cooley-Tukey: butterflies of growing span over the bit-reversed input.
    for (std::size_t span = 2; span <= n; span *= 2) {
        const std::size_t half = span / 2;
        // Shorter spans reuse the full-length table by skipping entries: with n = 8 and span 4 the
        // stride is 2, so twiddles 0 and 2 are used.
        const std::size_t stride = n / span;
        for (std::size_t start = 0; start < n; start += span) {
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<float> t = twiddles_[k * stride] * scratch_[start + k + half];
                // The difference must be stored first, because the next line overwrites the upper
                // element it reads.
                scratch_[start + k + half] = scratch_[start + k] - t;
                scratch_[start + k] += t;
            }
        }
    }
    // std::norm is the squared magnitude, not divided by n. Real input makes the bins above n/2
    // mirror images, so they are left out.
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(scratch_[k]);
}

}  // namespace tessarine
