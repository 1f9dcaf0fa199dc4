#pragma once

#include <vector>

namespace tessarine {

/// Duration classes of the joint model -> durations in encoder frames.
/// Stateless; call from any thread.
namespace TdtDurationMapping {

/// The entry of `durationBins` at `index`. Throws ASRError processingFailed
/// "Duration bin index out of range: <index>" for an index outside the list,
/// and "Duration bin <index> maps to a negative duration: <value>" for a
/// negative entry.
int mapDurationBin(int index, const std::vector<int>& durationBins);

}  // namespace TdtDurationMapping

}  // namespace tessarine
