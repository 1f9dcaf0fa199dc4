/*
 * Plans where long audio is cut into model windows. ChunkLayout::make fixes chunk, overlap and
 * stride lengths in whole encoder frames, and the start functions turn the stride into positions,
 * either evenly spaced or shifted to quiet spots. The quiet search scores frame boundaries by the
 * energy around them and accepts the lowest only if it stands out from the median of its
 * neighbours. Each start limits the next one, so the starts have to be worked out in order.
 */
#include "asr/chunking/ChunkLayout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/ASRConstants.h"

namespace tessarine {

namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
/// One spectrogram hop less than a window, so the last hop of a chunk is complete.
constexpr std::int64_t kUsableWindow = ASRConstants::maxModelSamples - ASRConstants::melHopSize;
/// The overlap every quiet-point start keeps with the chunk before it.
constexpr std::int64_t kMinimumOverlap = 6 * kFrame;
/// Frames searched either side of the regular position: first widely for
/// clear silence, then close by for a quieter spot.
constexpr std::int64_t kWideRadius = 50;
constexpr std::int64_t kNearRadius = 6;

// A possible chunk start with the energy around it; the median is filled in only once the whole
// search range has been scored.
struct Candidate {
    std::int64_t position = 0;
    double score = 0;
    double median = 0;
};

// The buffer is zeroed before each read because a source may copy fewer samples than asked for;
// `scratch` is reused so that scoring many boundaries need not allocate each time.
double meanSquare(const AudioSampleSource& source, std::int64_t begin, std::int64_t end, std::vector<float>& scratch) {
    if (end <= begin) return 0;
    scratch.assign(static_cast<std::size_t>(end - begin), 0.0f);
    source.copySamples(scratch, begin, end - begin);
    double sum = 0;
    for (float s : scratch) sum += static_cast<double>(s) * s;
    return sum / static_cast<double>(scratch.size());
}

/// The quietest frame boundary within `radius` frames of `targetFrame` that
/// lies in (previous, latest], with the median score of all such boundaries.
Candidate quietestNear(const AudioSampleSource& source, std::int64_t totalSamples, std::int64_t targetFrame,
                       std::int64_t radius, std::int64_t previous, std::int64_t latest, std::int64_t fallback,
                       std::vector<float>& scratch) {
    const std::int64_t first = std::max<std::int64_t>(targetFrame - radius, 1);
    const std::int64_t last = std::min(targetFrame + radius, (totalSamples - 1) / kFrame);
    std::vector<double> scores;
    // If no boundary qualifies, this value is returned as it is: the huge score with a median of 0
    // makes quietEnough refuse it.
    Candidate best{fallback, static_cast<double>(std::numeric_limits<float>::max()), 0};
    for (std::int64_t frame = first; frame <= last; ++frame) {
        const std::int64_t p = frame * kFrame;
        if (p <= previous || p > latest) continue;
        const double score =
            meanSquare(source, std::max<std::int64_t>(p - kFrame, 0), std::min(p + kFrame, totalSamples), scratch);
        // The first boundary is taken whatever its score; after that only a strictly lower score
        // wins, so the earliest of equally quiet boundaries is kept.
        if (scores.empty() || score < best.score) best = {p, score, 0};
        scores.push_back(score);
    }
    if (scores.empty()) return best;
    std::sort(scores.begin(), scores.end());
    // For an even count this is the upper of the two middle scores: of 4 scores, the third
    // smallest.
    best.median = scores[scores.size() / 2];
    return best;
}

bool quietEnough(const Candidate& c, double factor) {
    // A median of 0 means that at least half of the boundaries are digital silence, where a
    // relative threshold says nothing, so the score itself has to be 0.
    return c.median == 0 ? c.score <= 0 : c.score <= c.median * factor;
}

}  // namespace

std::int64_t ChunkLayout::overlapSamplesFor(std::int64_t chunkSamples, double overlapSeconds) {
    const auto wanted = static_cast<std::int64_t>(std::floor(overlapSeconds * ASRConstants::sampleRate));
    // Capping at half a chunk keeps the stride from shrinking towards zero. With 2.1 s wanted,
    // about 33600 samples round down to 26 frames, or 33280.
    return (std::min(chunkSamples / 2, wanted) / kFrame) * kFrame;
}

ChunkLayout ChunkLayout::make(bool melChunkContext, double overlapSeconds, std::int64_t melContextSamples) {
    ChunkLayout layout;
    layout.contextSamples = melChunkContext ? melContextSamples : 0;
    layout.chunkSamples = (std::max(kUsableWindow - layout.contextSamples, kFrame) / kFrame) * kFrame;
    layout.overlapSamples = overlapSamplesFor(layout.chunkSamples, overlapSeconds);
    layout.strideSamples = (std::max(layout.chunkSamples - layout.overlapSamples, kFrame) / kFrame) * kFrame;
    return layout;
}

std::vector<std::int64_t> regularChunkStarts(std::int64_t totalSamples, std::int64_t strideSamples) {
    std::vector<std::int64_t> starts;
    // The stride must be positive or the loop would not end; ChunkLayout::make gives at least one
    // frame.
    for (std::int64_t start = 0; start < totalSamples; start += strideSamples) starts.push_back(start);
    return starts;
}

std::vector<std::int64_t> silenceAlignedChunkStarts(const AudioSampleSource& source, std::int64_t totalSamples,
                                                    std::int64_t chunkSamples, std::int64_t strideSamples) {
    std::vector<std::int64_t> starts{0};
    if (strideSamples >= totalSamples) return starts;
    std::vector<float> scratch;
    std::int64_t previous = 0;
    for (std::int64_t target = strideSamples; target < totalSamples; target += strideSamples) {
        const std::int64_t targetFrame = target / kFrame;
        // The limits count from the start actually chosen, while targets stay on the regular grid.
        // With chunks of 186 frames and a stride of 161, a first start pulled back to frame 111
        // limits the second to frame 291, although its target is 322; the fallback is then 291
        // too.
        const std::int64_t latest = previous + chunkSamples - kMinimumOverlap;
        const std::int64_t fallback = std::min(std::max(targetFrame * kFrame, previous + kFrame), latest);

        std::int64_t chosen = fallback;
        const Candidate wide =
            quietestNear(source, totalSamples, targetFrame, kWideRadius, previous, latest, fallback, scratch);
        if (quietEnough(wide, 0.05)) {
            chosen = wide.position;
        } else {
            const Candidate near =
                quietestNear(source, totalSamples, targetFrame, kNearRadius, previous, latest, fallback, scratch);
            if (quietEnough(near, 0.35)) chosen = near.position;
        }
        // Keeps the starts increasing when the limit leaves no room after the previous one. The
        // result can equal totalSamples, a start at which no audio is left.
        const std::int64_t start = chosen > previous ? chosen : std::min(totalSamples, previous + strideSamples);
        starts.push_back(start);
        previous = start;
    }
    return starts;
}

std::int64_t silenceAlignedStartSettledAt(std::int64_t target) {
    // The last candidate is frame targetFrame + kWideRadius, whose score reads
    // one frame past it.
    return (target / kFrame + kWideRadius + 1) * kFrame;
}

}  // namespace tessarine
