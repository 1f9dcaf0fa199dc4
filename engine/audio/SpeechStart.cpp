/*
 * Settles where speech starts from prefixes of doubling length, then pairs that start with an end
 * taken from the whole recording.
 */
#include "audio/SpeechStart.h"

namespace tessarine {

// One call may make several checks: 20000 samples are checked at 8000 and 16000, leaving 32000 as
// the next. Once a start is found, later calls return it without running the detector.
std::optional<std::size_t> SpeechStartTracker::update(std::span<const float> recordingSoFar) {
    while (!start_ && nextCheck_ <= recordingSoFar.size()) {
        if (const std::optional<SampleRange> speech = detector_.speechSpan(recordingSoFar.first(nextCheck_))) {
            start_ = speech->begin;
        } else {
            nextCheck_ *= 2;
        }
    }
    return start_;
}

std::optional<SampleRange> speechBounds(const VoiceActivityDetector& detector, std::span<const float> recording,
                                        std::optional<std::size_t> trackedStart) {
    const std::optional<SampleRange> whole = detector.speechSpan(recording);
    if (!whole) return std::nullopt;
    if (!trackedStart) {
        SpeechStartTracker tracker(detector);
        trackedStart = tracker.update(recording);
    }
    // A start at or past the end would give an empty or reversed range, and SampleRange::size()
    // would wrap around.
    const std::size_t begin = trackedStart && *trackedStart < whole->end ? *trackedStart : whole->begin;
    return SampleRange{begin, whole->end};
}

}  // namespace tessarine
