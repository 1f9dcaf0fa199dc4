#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tessarine {

/// A stretch of samples, [begin, end).
struct SampleRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const noexcept { return end - begin; }
    bool operator==(const SampleRange&) const = default;
};

/// Thresholds of the voice-activity check. The defaults suit 16 kHz microphone
/// recordings at any gain: levels are judged against the recording's own noise
/// floor as well as an absolute one.
struct VoiceActivityConfig {
    /// Frames quieter than this (dB relative to full scale) are silence.
    float absoluteFloorDb = -55;
    /// Frames must stand out this far above the recording's noise floor (its
    /// 10th-percentile frame level).
    float aboveNoiseFloorDb = 8;
    /// Share of a frame's power that must lie in the speech band (250-4000 Hz):
    /// rumble, hum and wind fall below.
    float minSpeechBandFraction = 0.5f;
    /// Spectral flatness (geometric over arithmetic mean of the speech band's
    /// power) above which a frame is noise: hiss and broadband noise sit near
    /// 0.5, voiced speech far below.
    float maxFlatness = 0.3f;
    /// How much the spectral shape must change from frame to frame (median over
    /// a window around the frame, dB): speech moves through its sounds all the
    /// time, held notes and machine tones hardly change.
    float minShapeChangeDb = 1.2f;
    /// Speech shorter than this is a click or a breath.
    std::size_t minSpeechMilliseconds = 100;
    /// Pauses shorter than this are part of the speech around them.
    std::size_t mergeGapMilliseconds = 400;
    /// Kept on both sides of detected speech, so soft onsets and endings (an
    /// "s", a trailing consonant) survive.
    std::size_t paddingMilliseconds = 200;
};

/// What the detector saw in one 10 ms step.
struct VoiceFrame {
    float levelDb = 0;
    float speechBandFraction = 0;
    float flatness = 0;
    /// Median spectral-shape change around the frame, dB.
    float shapeChangeDb = 0;
    bool voiced = false;
};

/// Finds speech in 16 kHz mono recordings from level and spectrum alone (no
/// model): frames of 32 ms every 10 ms count as speech when they are loud
/// against the recording's noise floor, carry their power in the speech band,
/// are not noise-flat, and sit among frames whose spectral shape keeps
/// changing. Speech frames close together form regions; regions too short are
/// dropped and the rest padded.
///
/// Silence, hiss, rumble, hum, steady tones and held or plucked notes yield no
/// speech; speech over moderate noise or music is found.
///
/// Thread safety: const and stateless between calls; one detector may serve any
/// number of threads at once.
class VoiceActivityDetector {
public:
    static constexpr double kSampleRate = 16000;
    static constexpr std::size_t kFrameLength = 512;
    static constexpr std::size_t kHop = 160;

    explicit VoiceActivityDetector(VoiceActivityConfig config = {});

    const VoiceActivityConfig& config() const noexcept { return config_; }

    /// The regions holding speech, padded, in order, not overlapping, within the
    /// samples; empty when there is none.
    std::vector<SampleRange> speechRegions(std::span<const float> samples) const;

    /// From the start of the first speech region to the end of the last, or
    /// nullopt when there is no speech.
    std::optional<SampleRange> speechSpan(std::span<const float> samples) const;

    /// The frame-by-frame analysis (frame i starts at sample i * kHop), for
    /// diagnostics and tuning.
    std::vector<VoiceFrame> analyse(std::span<const float> samples) const;

private:
    VoiceActivityConfig config_;
};

}  // namespace tessarine
