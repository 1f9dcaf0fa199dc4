/*
 * Computes mel power spectra with two matrix products whose matrices are built once in the
 * constructor. The first matrix holds windowed cosine and sine rows, and the second holds the
 * triangular mel filters. powerMel cuts the signal into rows of win_length samples, multiplies
 * them by the first matrix, squares and adds the two halves, and multiplies the powers by the
 * second. It changes no member and keeps its buffers local.
 */
#include "runtime/kinds/MelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tessarine::ml::kinds {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
// This is mel 15. With the log step below, 6400 Hz lands at 15 + 27 = 42, and both conversions
// meet at 1000 Hz.
constexpr double kLogStartMel = kLogStartHz / kLinearStep;
const double kLogStep = std::log(6.4) / 27.0;

double hzToMel(double hz) {
    return hz < kLogStartHz ? hz / kLinearStep : kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
}

double melToHz(double mel) {
    return mel < kLogStartMel ? mel * kLinearStep : kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
}

}  // namespace

std::vector<double> MelSpectrogram::slaneyFilterbank(std::int64_t nFreqs, double fMin, double fMax,
                                                     std::int64_t nMels, std::int64_t sampleRate) {
    std::vector<double> freqs(static_cast<std::size_t>(nFreqs));
    const double nyquist = static_cast<double>(sampleRate / 2);
    // Bins are spread evenly from 0 to the Nyquist rate: 257 bins at 16000 Hz lie 8000 / 256 =
    // 31.25 Hz apart. A single bin is special-cased to avoid dividing by zero.
    for (std::int64_t f = 0; f < nFreqs; ++f) freqs[f] = nFreqs == 1 ? 0.0 : nyquist * f / (nFreqs - 1);
    const double melMin = hzToMel(fMin);
    const double melMax = hzToMel(fMax);
    std::vector<double> points(static_cast<std::size_t>(nMels + 2));
    // The edges are equally spaced in mel, not in Hz. Filter m uses points m, m + 1 and m + 2, so
    // n filters need n + 2 points and neighbours overlap.
    for (std::int64_t i = 0; i < nMels + 2; ++i) points[i] = melToHz(melMin + (melMax - melMin) * i / (nMels + 1));

    std::vector<double> bank(static_cast<std::size_t>(nMels * nFreqs), 0.0);
    for (std::int64_t m = 0; m < nMels; ++m) {
        const double lower = points[m], centre = points[m + 1], upper = points[m + 2];
        const double area = 2.0 / (upper - lower);  // Slaney normalisation: equal area per filter
        for (std::int64_t f = 0; f < nFreqs; ++f) {
            const double down = (freqs[f] - lower) / (centre - lower);
            const double up = (upper - freqs[f]) / (upper - centre);
            // The smaller slope forms a triangle that is 1 at the centre and negative outside its
            // edges, where it is cut to 0. With edges at 100 and 300 Hz the peak becomes 2 / 200 =
            // 0.01.
            bank[m * nFreqs + f] = std::max(0.0, std::min(down, up)) * area;
        }
    }
    return bank;
}

MelSpectrogram::MelSpectrogram(const MelSpectrogramConfig& config) : config_(config) {
    const auto& c = config_;
    // The frequency test is written as a negated conjunction so that NaN limits are rejected as
    // well.
    if (c.nFft < 2 || c.nFft % 2 != 0 || c.winLength < 1 || c.winLength > c.nFft || c.hopLength < 1 ||
        c.nMels < 1 || c.sampleRate < 1 || !(c.fMin >= 0.0 && c.fMin < c.fMax && c.fMax <= c.sampleRate / 2.0)) {
        throw std::invalid_argument("inconsistent mel spectrogram parameters");
    }
    const std::int64_t bins = frequencyBins();
    // The window's offset within the transform: (512 - 400) / 2 = 56. Only win_length columns are
    // stored, because the window is zero elsewhere.
    const std::int64_t left = (c.nFft - c.winLength) / 2;
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * c.winLength));
    for (std::int64_t n = 0; n < c.winLength; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / c.winLength);
        for (std::int64_t f = 0; f < bins; ++f) {
            // Reduce f·m modulo n_fft first so the angle stays exact for large indices.
            const std::int64_t phase = (f * (n + left)) % c.nFft;
            const double angle = 2.0 * std::numbers::pi * phase / c.nFft;
            basis[f * c.winLength + n] = static_cast<float>(window * std::cos(angle));
            basis[(bins + f) * c.winLength + n] = static_cast<float>(-window * std::sin(angle));
        }
    }
    dft_ = dnnl_rt::Linear::fromValues(std::move(basis), {}, 2 * bins, c.winLength);
    const std::vector<double> bank = slaneyFilterbank(bins, c.fMin, c.fMax, c.nMels, c.sampleRate);
    mel_ = dnnl_rt::Linear::fromValues(std::vector<float>(bank.begin(), bank.end()), {}, c.nMels, bins);
}

void MelSpectrogram::powerMel(const float* signal, std::int64_t samples, std::int64_t frames, float* out,
                              int threads) const {
    const auto& c = config_;
    if (frames <= 0) return;
    const std::int64_t bins = frequencyBins();
    // Offset of a frame's first windowed sample from its centre at t * hop. With 512 and 400 this
    // is 56 - 256 = -200.
    const std::int64_t start = (c.nFft - c.winLength) / 2 - c.nFft / 2;
    std::vector<float> framed(static_cast<std::size_t>(frames * c.winLength), 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::int64_t first = t * c.hopLength + start;
        // lo and hi bound the part of the frame that lies inside the signal; the rest keeps its
        // initial zeros. Frame 0 starts at -200, so lo is 200 and, in a long signal, hi is 400. An
        // empty signal gives hi <= lo, and nothing is read.
        const std::int64_t lo = std::clamp<std::int64_t>(-first, 0, c.winLength);
        const std::int64_t hi = std::clamp<std::int64_t>(samples - first, 0, c.winLength);
        if (hi > lo) std::copy(signal + first + lo, signal + first + hi, framed.begin() + t * c.winLength + lo);
    }
    std::vector<float> spectrum(static_cast<std::size_t>(frames * 2 * bins));
    dft_.forward(framed.data(), frames, spectrum.data(), dnnl_rt::Activation::none, threads);
    std::vector<float> power(static_cast<std::size_t>(frames * bins));
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* row = spectrum.data() + t * 2 * bins;
        // Real parts fill the first half of the row and imaginary parts the second, in the order
        // the constructor laid out the basis.
        for (std::int64_t f = 0; f < bins; ++f) power[t * bins + f] = row[f] * row[f] + row[bins + f] * row[bins + f];
    }
    mel_.forward(power.data(), frames, out, dnnl_rt::Activation::none, threads);
}

}  // namespace tessarine::ml::kinds
