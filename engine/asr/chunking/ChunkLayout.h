#pragma once

#include <cstdint>
#include <vector>

#include "asr/chunking/AudioSampleSource.h"

namespace tessarine {

/// How long audio is cut into model windows; every length is a whole number of
/// encoder frames (1280 samples).
struct ChunkLayout {
    /// Samples of one chunk's own audio.
    std::int64_t chunkSamples = 0;
    /// Wanted overlap of neighbouring chunks.
    std::int64_t overlapSamples = 0;
    /// Distance between regular chunk starts.
    std::int64_t strideSamples = 0;
    /// Audio read before every chunk after the first, so the chunk's first
    /// spectrogram frames are complete.
    std::int64_t contextSamples = 0;

    /// The layout for windows of 240000 samples: with mel context (1280 context
    /// samples) 238080 / 32000 / 206080, without 239360 / 32000 / 207360 / 0.
    static ChunkLayout make(bool melChunkContext, double overlapSeconds, std::int64_t melContextSamples);

    /// min(chunk ÷ 2, ⌊overlapSeconds × 16000⌋) rounded down to whole frames.
    static std::int64_t overlapSamplesFor(std::int64_t chunkSamples, double overlapSeconds);

    bool operator==(const ChunkLayout&) const = default;
};

/// 0, stride, 2 × stride, ... every value below `totalSamples`.
std::vector<std::int64_t> regularChunkStarts(std::int64_t totalSamples, std::int64_t strideSamples);

/// Chunk starts moved to quiet points: each start after the first is placed on
/// the frame boundary near the regular position whose surroundings (one frame
/// either side) have the lowest mean square, when that is clearly quieter than
/// the typical candidate; otherwise near the regular position. Every start
/// leaves at least six frames of overlap with the chunk before. Reads the
/// candidate ranges through `source` and passes its errors on.
std::vector<std::int64_t> silenceAlignedChunkStarts(const AudioSampleSource& source, std::int64_t totalSamples,
                                                    std::int64_t chunkSamples, std::int64_t strideSamples);

/// The fewest samples of audio from which on the quiet-point start aimed at
/// `target` (a multiple of the stride) is what any longer audio beginning with
/// the same samples gives: its candidate search and scores lie within them
/// (the starts before it settle earlier).
std::int64_t silenceAlignedStartSettledAt(std::int64_t target);

}  // namespace tessarine
