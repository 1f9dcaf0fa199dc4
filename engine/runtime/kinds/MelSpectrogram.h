#pragma once

#include <cstdint>
#include <vector>

#include "runtime/dnnl/Linear.h"

namespace tessarine::ml::kinds {

struct MelSpectrogramConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t nFft = 512;
    std::int64_t winLength = 400;
    std::int64_t hopLength = 160;
    std::int64_t nMels = 128;
    double fMin = 0.0;
    double fMax = 8000.0;
};

/// Mel power spectrogram of a centred STFT: frame t covers samples
/// [t·hop − n_fft/2, t·hop + n_fft/2) (zeros outside the signal), weighted by a
/// periodic Hann window of win_length centred in n_fft; power |X(f)|² of the
/// n_fft/2 + 1 bins, then a Slaney-scale, Slaney-normalised mel filterbank.
/// The DFT runs as a matrix product against a basis with the window folded in.
///
/// Thread safety: immutable after construction; `powerMel` may run concurrently.
class MelSpectrogram {
public:
    /// Throws std::invalid_argument for an inconsistent configuration.
    explicit MelSpectrogram(const MelSpectrogramConfig& config);

    const MelSpectrogramConfig& config() const noexcept { return config_; }
    std::int64_t frequencyBins() const noexcept { return config_.nFft / 2 + 1; }
    /// Frames of `samples` samples: samples / hop + 1.
    std::int64_t frameCount(std::int64_t samples) const noexcept { return samples / config_.hopLength + 1; }

    /// Writes frames [0, frames) as rows of `out` [frames, nMels].
    void powerMel(const float* signal, std::int64_t samples, std::int64_t frames, float* out, int threads) const;

    /// The filterbank as [nMels][nFreqs] (row m: weights of mel bin m), in double.
    static std::vector<double> slaneyFilterbank(std::int64_t nFreqs, double fMin, double fMax, std::int64_t nMels,
                                                std::int64_t sampleRate);

private:
    MelSpectrogramConfig config_;
    dnnl_rt::Linear dft_;   // [2F, win]: cos rows, then -sin rows
    dnnl_rt::Linear mel_;   // [nMels, F]
};

}  // namespace tessarine::ml::kinds
