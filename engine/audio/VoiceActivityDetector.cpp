#include "audio/VoiceActivityDetector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "audio/PowerSpectrum.h"

namespace tessarine {

namespace {

constexpr double kBinHz = VoiceActivityDetector::kSampleRate / VoiceActivityDetector::kFrameLength;
constexpr double kSpeechLowHz = 250;
constexpr double kSpeechHighHz = 4000;
/// Band edges for the spectral shape, roughly even on a perceptual scale.
constexpr std::array<double, 16> kShapeEdgesHz = {250,  350,  450,  570,  700,  840,  1000, 1170,
                                                  1370, 1600, 1850, 2150, 2500, 2900, 3400, 4000};
constexpr std::size_t kShapeBands = kShapeEdgesHz.size() - 1;
/// Shape change is measured between frames this many steps apart (20 ms).
constexpr std::size_t kShapeLag = 2;
/// The median of the shape change is taken over this many steps each side.
constexpr std::size_t kShapeWindow = 10;
constexpr float kPowerGuard = 1e-10f;
/// How far below the loudest band the spectral shape is followed.
constexpr float kShapeRangeDb = 30;

std::size_t bin(double hz) { return static_cast<std::size_t>(std::lround(hz / kBinHz)); }

std::size_t steps(std::size_t milliseconds) {
    return (milliseconds * static_cast<std::size_t>(VoiceActivityDetector::kSampleRate) / 1000 +
            VoiceActivityDetector::kHop - 1) /
           VoiceActivityDetector::kHop;
}

float decibels(double power) { return static_cast<float>(10 * std::log10(power + 1e-12)); }

float median(std::vector<float> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct FrameFeatures {
    float levelDb = 0;
    float speechBandFraction = 0;
    float flatness = 0;
    std::array<float, kShapeBands> shape{};
};

std::vector<FrameFeatures> measure(std::span<const float> samples) {
    constexpr std::size_t n = VoiceActivityDetector::kFrameLength;
    constexpr std::size_t hop = VoiceActivityDetector::kHop;
    std::vector<FrameFeatures> frames;
    if (samples.empty()) return frames;
    const std::size_t count = (samples.size() + hop - 1) / hop;
    frames.reserve(count);

    PowerSpectrum spectrum(n);
    std::vector<float> frame(n);
    std::vector<float> power(spectrum.binCount());
    const std::size_t low = bin(kSpeechLowHz);
    const std::size_t high = bin(kSpeechHighHz);
    std::array<std::size_t, kShapeEdgesHz.size()> edges{};
    for (std::size_t e = 0; e < edges.size(); ++e) edges[e] = bin(kShapeEdgesHz[e]);

    for (std::size_t f = 0; f < count; ++f) {
        // Frames are centred on their step; outside the recording is silence.
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(f * hop) - static_cast<std::ptrdiff_t>(n / 2 - hop / 2);
        double energy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(i);
            frame[i] = at >= 0 && at < static_cast<std::ptrdiff_t>(samples.size()) ? samples[static_cast<std::size_t>(at)] : 0.0f;
            energy += double(frame[i]) * frame[i];
        }
        spectrum.compute(frame, power);

        FrameFeatures features;
        features.levelDb = decibels(energy / n);
        double total = 0, band = 0, logSum = 0;
        for (std::size_t k = 1; k < power.size(); ++k) total += power[k];
        for (std::size_t k = low; k < high; ++k) {
            band += power[k];
            logSum += std::log(double(power[k]) + kPowerGuard);
        }
        features.speechBandFraction = total > 0 ? static_cast<float>(band / total) : 0.0f;
        const double bins = static_cast<double>(high - low);
        const double arithmetic = band / bins + kPowerGuard;
        features.flatness = static_cast<float>(std::exp(logSum / bins) / arithmetic);
        for (std::size_t b = 0; b < kShapeBands; ++b) {
            double sum = 0;
            for (std::size_t k = edges[b]; k < edges[b + 1]; ++k) sum += power[k];
            features.shape[b] = decibels(sum);
        }
        // Bands far below the loudest hold only window leakage, whose level
        // jumps with the phase of the tones next to them: they carry no shape.
        const float loudest = *std::max_element(features.shape.begin(), features.shape.end());
        for (float& level : features.shape) level = std::max(level, loudest - kShapeRangeDb);
        frames.push_back(features);
    }
    return frames;
}

/// How much the spectral shape changed between two frames: the mean absolute
/// deviation of the per-band level changes from their mean, so a sound getting
/// louder or softer as a whole does not count.
float shapeChange(const FrameFeatures& now, const FrameFeatures& before) {
    std::array<float, kShapeBands> change{};
    float mean = 0;
    for (std::size_t b = 0; b < kShapeBands; ++b) {
        change[b] = now.shape[b] - before.shape[b];
        mean += change[b];
    }
    mean /= kShapeBands;
    float deviation = 0;
    for (const float c : change) deviation += std::abs(c - mean);
    return deviation / kShapeBands;
}

}  // namespace

VoiceActivityDetector::VoiceActivityDetector(VoiceActivityConfig config) : config_(config) {}

std::vector<VoiceFrame> VoiceActivityDetector::analyse(std::span<const float> samples) const {
    const std::vector<FrameFeatures> features = measure(samples);
    std::vector<VoiceFrame> frames(features.size());
    if (features.empty()) return frames;

    std::vector<float> levels(features.size());
    for (std::size_t f = 0; f < features.size(); ++f) levels[f] = features[f].levelDb;
    std::vector<float> sorted = levels;
    const auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10);
    std::nth_element(sorted.begin(), tenth, sorted.end());
    const float threshold = std::max(config_.absoluteFloorDb, *tenth + config_.aboveNoiseFloorDb);

    std::vector<bool> loud(features.size());
    for (std::size_t f = 0; f < features.size(); ++f) loud[f] = levels[f] > threshold;

    // Shape change only between two frames that both carry sound; silence on
    // either side would make any onset look like speech.
    std::vector<float> change(features.size(), 0.0f);
    std::vector<bool> measured(features.size(), false);
    for (std::size_t f = kShapeLag; f < features.size(); ++f) {
        if (!loud[f] || !loud[f - kShapeLag]) continue;
        change[f] = shapeChange(features[f], features[f - kShapeLag]);
        measured[f] = true;
    }

    std::vector<float> window;
    for (std::size_t f = 0; f < features.size(); ++f) {
        VoiceFrame& frame = frames[f];
        frame.levelDb = features[f].levelDb;
        frame.speechBandFraction = features[f].speechBandFraction;
        frame.flatness = features[f].flatness;
        window.clear();
        const std::size_t from = f >= kShapeWindow ? f - kShapeWindow : 0;
        const std::size_t to = std::min(features.size(), f + kShapeWindow + 1);
        for (std::size_t g = from; g < to; ++g)
            if (measured[g]) window.push_back(change[g]);
        frame.shapeChangeDb = median(window);
        frame.voiced = loud[f] && frame.speechBandFraction >= config_.minSpeechBandFraction &&
                       frame.flatness <= config_.maxFlatness && frame.shapeChangeDb >= config_.minShapeChangeDb;
    }
    return frames;
}

std::vector<SampleRange> VoiceActivityDetector::speechRegions(std::span<const float> samples) const {
    const std::vector<VoiceFrame> frames = analyse(samples);
    // Runs of voiced frames, as [first, last + 1) in steps, joined across short pauses.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    const std::size_t gap = steps(config_.mergeGapMilliseconds);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (!frames[f].voiced) continue;
        if (!runs.empty() && f - runs.back().second <= gap) runs.back().second = f + 1;
        else runs.emplace_back(f, f + 1);
    }
    // A run must hold enough voiced frames, not merely span them.
    const std::size_t shortest = steps(config_.minSpeechMilliseconds);
    std::vector<SampleRange> regions;
    const std::size_t padding = config_.paddingMilliseconds * static_cast<std::size_t>(kSampleRate) / 1000;
    for (const auto& [first, last] : runs) {
        const auto voiced = static_cast<std::size_t>(
            std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(first),
                          frames.begin() + static_cast<std::ptrdiff_t>(last), [](const VoiceFrame& v) { return v.voiced; }));
        if (voiced < shortest) continue;
        SampleRange range{first * kHop, std::min(samples.size(), last * kHop)};
        range.begin = range.begin > padding ? range.begin - padding : 0;
        range.end = std::min(samples.size(), range.end + padding);
        if (!regions.empty() && range.begin <= regions.back().end) regions.back().end = range.end;
        else regions.push_back(range);
    }
    return regions;
}

std::optional<SampleRange> VoiceActivityDetector::speechSpan(std::span<const float> samples) const {
    const std::vector<SampleRange> regions = speechRegions(samples);
    if (regions.empty()) return std::nullopt;
    return SampleRange{regions.front().begin, regions.back().end};
}

}  // namespace tessarine
