#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "audio/VoiceActivityDetector.h"

namespace tessarine {

/// Where the speech of a recording begins, decided while the recording grows:
/// its beginning is checked on its own at 0.5 s, 1 s, 2 s, 4 s, ... (every
/// check doubles the length, so all checks together cost at most twice one
/// look at the recording), and the first checked beginning that holds speech
/// fixes the start (the start of its first speech region). The answer depends
/// only on the samples up to that check, so it is the same for the recording
/// so far and for every longer recording that begins with it.
///
/// Thread safety: a plain object; one thread at a time.
class SpeechStartTracker {
public:
    /// The length of the first check: 0.5 s.
    static constexpr std::size_t kFirstCheck = 8000;

    /// `detector` must outlive the tracker.
    explicit SpeechStartTracker(const VoiceActivityDetector& detector) : detector_(detector) {}

    /// Makes every check the recording so far (all of it, from its first
    /// sample) is long enough for, until one finds speech; returns the start
    /// once known.
    std::optional<std::size_t> update(std::span<const float> recordingSoFar);

    std::optional<std::size_t> start() const noexcept { return start_; }
    /// The recording length at which update() has its next check to make.
    std::size_t nextCheck() const noexcept { return nextCheck_; }

private:
    const VoiceActivityDetector& detector_;
    std::size_t nextCheck_ = kFirstCheck;
    std::optional<std::size_t> start_;
};

/// The stretch of a finished recording worth recognising: from where its
/// speech begins as SpeechStartTracker decides it (so that it is known while
/// recording) to the end of the last speech region of the whole recording;
/// nullopt when the whole recording holds no speech. When no check found
/// speech, or the tracked start lies past the end, the start of the whole
/// recording's first speech region is taken. `trackedStart` is what a tracker
/// that saw the beginning of this very recording has found; it saves the
/// checks.
std::optional<SampleRange> speechBounds(const VoiceActivityDetector& detector, std::span<const float> recording,
                                        std::optional<std::size_t> trackedStart = std::nullopt);

}  // namespace tessarine
