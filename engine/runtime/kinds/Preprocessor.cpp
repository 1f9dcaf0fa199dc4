/*
 * Turns one audio signal into log-mel features normalised per band. The factory validates all
 * settings and feature declarations before it builds the kernel, so a bad description fails at
 * load time. Each prediction trims the audio to its valid length, applies pre-emphasis, gets mel
 * powers from MelSpectrogram, takes logarithms, and then centres and scales each band over the
 * valid frames. Working buffers are local to the call, and the kernel's members are not modified.
 */
#include "runtime/kinds/Preprocessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/kinds/KindSupport.h"
#include "runtime/kinds/MelSpectrogram.h"

namespace tessarine::ml::kinds {

namespace {

struct PreprocessorParameters {
    MelSpectrogramConfig mel;
    float preemph = 0.97f;
    float logGuard = 0.0f;
    float normEps = 0.0f;
};

class PreprocessorKernel final : public ModelKernel {
public:
    // Building mel_ here computes the transform and filter matrices once, so predictions only
    // multiply by them.
    PreprocessorKernel(const PreprocessorParameters& p, int threads) : p_(p), mel_(p.mel), threads_(threads) {}

    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override {
        dnnl_rt::ThreadCountScope scope(threads_);
        const MultiArrayPtr audio = inputs.multiArray("audio_signal");
        const MultiArrayPtr lengthArray = inputs.multiArray("audio_length");
        const std::int64_t n = audio->shape()[1];
        // The caller's length is forced into [0, n], which keeps the reads below inside the audio
        // even for a negative or oversized value.
        const std::int64_t length = std::clamp<std::int64_t>(integerAt(*lengthArray, 0), 0, n);
        const std::int64_t frames = mel_.frameCount(n);
        // frames sets the output width, and valid is how much of it is computed. With a hop of
        // 160, n = 16000 and length = 8000 give 101 and 51. A length of 0 still counts as one
        // valid frame.
        const std::int64_t valid = std::min(frames, mel_.frameCount(length));
        const std::int64_t nMels = p_.mel.nMels;

        // Samples past the valid length count as silence, whatever the caller put there.
        std::vector<float> signal(static_cast<std::size_t>(length));
        const std::int64_t stride = audio->strides()[1];
        const float* src = audio->data<float>();
        for (std::int64_t i = length - 1; i >= 0; --i) {
            const float x = src[i * stride];
            // Each output uses the raw previous sample from src, not an already filtered one. With
            // a factor of 0.97, a constant input of 1 gives 1 and then 0.03 from there on. The
            // first sample has no predecessor and passes through unchanged.
            signal[i] = i > 0 ? x - p_.preemph * src[(i - 1) * stride] : x;
        }

        std::vector<float> logMel(static_cast<std::size_t>(valid * nMels));
        mel_.powerMel(signal.data(), length, valid, logMel.data(), scope.threads());
        // The guard makes silence come out as log(log_guard) instead of minus infinity, which
        // would spoil the mean of its band.
        for (float& v : logMel) v = std::log(v + p_.logGuard);

        const std::int64_t shape[] = {1, nMels, frames};
        MultiArrayPtr mel = outputArray(options, "mel", shape, DataType::float32);
        float* dst = mel->data<float>();
        // logMel is stored frame by frame, but the output puts bands before frames. Writing
        // through the array's own strides does the transposition and also handles an output that
        // is not densely packed.
        const std::int64_t sm = mel->strides()[1], st = mel->strides()[2];
        for (std::int64_t m = 0; m < nMels; ++m) {
            double sum = 0.0;
            for (std::int64_t t = 0; t < valid; ++t) sum += logMel[t * nMels + m];
            const double mean = valid > 0 ? sum / static_cast<double>(valid) : 0.0;
            double squares = 0.0;
            for (std::int64_t t = 0; t < valid; ++t) {
                const double d = logMel[t * nMels + m] - mean;
                squares += d * d;
            }
            // Uses the n - 1 divisor, held at 1 or more so that a single frame does not divide by
            // zero. Log values 1, 2, 3 have mean 2 and squares summing to 2, so the deviation is
            // sqrt(2 / 2) = 1.
            const double std = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(valid - 1, 1)));
            const double scale = 1.0 / (std + p_.normEps);
            for (std::int64_t t = 0; t < valid; ++t) {
                dst[m * sm + t * st] = static_cast<float>((logMel[t * nMels + m] - mean) * scale);
            }
            // Padding frames are excluded from the statistics and written explicitly, so they do
            // not depend on what the array held before.
            for (std::int64_t t = valid; t < frames; ++t) dst[m * sm + t * st] = 0.0f;
        }
        const std::int64_t one[] = {1};
        MultiArrayPtr melLength = outputArray(options, "mel_length", one, DataType::int32);
        melLength->data<std::int32_t>()[0] = static_cast<std::int32_t>(valid);
        outputs.set("mel", mel);
        outputs.set("mel_length", melLength);
    }

private:
    PreprocessorParameters p_;
    MelSpectrogram mel_;
    int threads_;
};

}  // namespace

std::unique_ptr<ModelKernel> makePreprocessor(const ModelSpec& spec, const ModelConfiguration& configuration) {
    const HyperParameters h(spec);
    PreprocessorParameters p;
    // Bounds of what a speech front end plausibly uses, so that a description
    // cannot make one window cost gigabytes: rates from 1 kHz to 768 kHz, a
    // window of at most 4096 points, at most 16 overlapping frames per sample
    // and at most 400 frames per second (the encoder's cost grows with the
    // square of the frame count), and no more mel bands than frequency bins.
    p.mel.sampleRate = h.integer("sample_rate", 1000, 768000);
    // Must be read before the window, hop and band settings, whose limits are derived from it.
    p.mel.nFft = h.integer("n_fft", 2, 4096);
    p.mel.winLength = h.integer("win_length", 1, p.mel.nFft);
    // At 16000 Hz with n_fft 512 the minimum is max(1, 32, 40) = 40 samples. At n_fft 1024 the
    // overlap limit takes over and gives 64.
    p.mel.hopLength =
        h.integer("hop_length", std::max<std::int64_t>({1, p.mel.nFft / 16, p.mel.sampleRate / 400}), INT32_MAX);
    p.mel.nMels = h.integer("n_mels", 1, std::min<std::int64_t>(4096, p.mel.nFft / 2 + 1));
    p.mel.fMin = h.number("f_min");
    p.mel.fMax = h.number("f_max");
    p.preemph = static_cast<float>(h.number("preemph"));
    p.logGuard = static_cast<float>(h.number("log_guard"));
    p.normEps = static_cast<float>(h.number("norm_eps"));
    // integer() checks only type and range, so evenness is tested here. Together with the limits
    // above and the frequency test below, this covers what the MelSpectrogram constructor demands,
    // so a bad value is reported against the description file.
    if (p.mel.nFft % 2 != 0) h.fail("hyper-parameter 'n_fft' must be even");
    if (!(p.mel.fMin >= 0.0 && p.mel.fMin < p.mel.fMax && p.mel.fMax <= p.mel.sampleRate / 2.0)) {
        h.fail("hyper-parameters 'f_min'/'f_max' must satisfy 0 <= f_min < f_max <= sample_rate / 2");
    }
    // Both values are tested after narrowing to float, so a guard too small for a float becomes 0
    // and is refused.
    if (!(p.logGuard > 0.0f) || !(p.normEps >= 0.0f)) h.fail("'log_guard' must be positive and 'norm_eps' not negative");
    // The choices this implementation makes; a model asking for others is refused
    // rather than computed differently.
    const std::pair<const char*, const char*> fixed[] = {
        {"window", "hann"}, {"mel_scale", "slaney"}, {"mel_norm", "slaney"}, {"center_padding", "zero"}};
    for (const auto& [name, value] : fixed) {
        // A missing name falls back to the supported value and passes, so only an explicit
        // different choice is refused.
        if (h.text(name, value) != value) h.fail(std::string("hyper-parameter '") + name + "' must be \"" + value + "\"");
    }
    // The -1 entries require the model to declare a flexible length, while the mel output must
    // declare exactly n_mels bands.
    requireFeature(spec, true, "audio_signal", DataType::float32, {1, -1});
    requireFeature(spec, true, "audio_length", DataType::int32, {1});
    requireFeature(spec, false, "mel", DataType::float32, {1, p.mel.nMels, -1});
    requireFeature(spec, false, "mel_length", DataType::int32, {1});
    return std::make_unique<PreprocessorKernel>(p, dnnl_rt::resolveThreadCount(configuration.threadCount));
}

}  // namespace tessarine::ml::kinds
