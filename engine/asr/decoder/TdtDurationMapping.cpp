/*
 * Turns a duration class index into a jump in encoder frames, refusing an index or an entry that
 * decoding cannot use.
 */
#include "asr/decoder/TdtDurationMapping.h"

#include <string>

#include "asr/ASRError.h"

namespace tessarine::TdtDurationMapping {

int mapDurationBin(int index, const std::vector<int>& durationBins) {
    // An empty list rejects index 0 as well, since 0 >= 0 holds; with four entries, 3 is the last
    // index accepted.
    if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    const int duration = durationBins[static_cast<std::size_t>(index)];
    // A negative jump would send decoding back over frames it has passed.
    if (duration < 0) {
        throw ASRError::processingFailed("Duration bin " + std::to_string(index) + " maps to a negative duration: " +
                                         std::to_string(duration));
    }
    return duration;
}

}  // namespace tessarine::TdtDurationMapping
