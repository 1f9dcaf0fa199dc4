#pragma once

#include <array>
#include <cstdint>

namespace tessarine {

/// Fixed values shared by the recognition engine.
namespace ASRConstants {

inline constexpr int sampleRate = 16000;
/// Fixed input length of one model window, in samples (15 s).
inline constexpr int maxModelSamples = 240000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
/// Samples per encoder frame (160 × 8).
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
/// Default resume frame of the decoder.
inline constexpr int standardOverlapFrames = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
/// Vocabulary ids of sentence punctuation.
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};

/// ⌈samples ÷ 1280⌉ (0 → 0, 1 → 1, 1280 → 1, 1281 → 2, 240000 → 188).
int calculateEncoderFrames(std::int64_t samples) noexcept;

/// rate × 0.3, truncated toward zero (4800 for 16000).
int minimumRequiredSamples(int sampleRate) noexcept;

}  // namespace ASRConstants

}  // namespace tessarine
