#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "runtime/MultiArray.h"

namespace tessarine {

/// A process-wide pool of zero-filled model-input arrays keyed by shape and
/// element type, so that the 240000-sample window input is not allocated for
/// every window.
///
/// Thread safety: every operation takes the pool's mutex (one at a time), so any
/// thread may call it. The arrays themselves are not guarded: an array taken
/// with getArray belongs to the caller until it is returned.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        ml::DataType dataType;
        auto operator<=>(const CacheKey&) const = default;
    };

    /// Budget shared by all keys.
    static constexpr std::size_t maxCacheSize = 100;

    MLArrayCache() = default;

    /// The last pooled array of that key (all zero), else a new zero-filled aligned
    /// array. Throws ANEMemoryError(allocationFailed).
    ml::MultiArrayPtr getArray(std::span<const std::int64_t> shape, ml::DataType type);

    /// Zeroes the array and pools it when its key holds fewer than
    /// maxCacheSize / max(number of keys, 1) arrays; drops it otherwise.
    void returnArray(const ml::MultiArrayPtr& array);

    /// Replaces the pool of each entry with freshly allocated zero-filled arrays:
    /// 5 each for one entry, else min(100 / n, 5); more than 100 entries leave
    /// every key empty. Never fails: an entry that cannot be allocated is skipped.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, ml::DataType>>& entries);

    /// Removes every key and its arrays.
    void clear();

    /// Number of arrays pooled under a key, and number of keys.
    std::size_t pooledCount(std::span<const std::int64_t> shape, ml::DataType type) const;
    std::size_t keyCount() const;

private:
    mutable std::mutex mutex_;
    std::map<CacheKey, std::vector<ml::MultiArrayPtr>> cache_;
};

/// The one shared instance, created on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace tessarine
