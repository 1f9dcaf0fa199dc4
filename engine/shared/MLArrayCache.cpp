/*
 * Recycles zero-filled arrays through a map from shape and element type to a stack of free arrays.
 * getArray pops from the stack or allocates, returnArray clears an array and pushes it back within
 * a budget, and prewarm fills stacks ahead of use. Pooled arrays are zeroed before they go in,
 * which lets getArray hand them out without clearing.
 */
#include "shared/MLArrayCache.h"

#include <algorithm>

#include "shared/ANEMemoryUtils.h"

namespace tessarine {

ml::MultiArrayPtr MLArrayCache::getArray(std::span<const std::int64_t> shape, ml::DataType type) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{{shape.begin(), shape.end()}, type});
        if (it != cache_.end() && !it->second.empty()) {
            ml::MultiArrayPtr array = std::move(it->second.back());
            // The key stays in the map when its last array leaves, so it still counts towards the
            // number of keys that share the budget.
            it->second.pop_back();
            return array;
        }
    }
    // Allocating outside the lock keeps other callers from waiting on a large block.
    return ANEMemoryUtils::createAlignedArray(shape, type, true);
}

void MLArrayCache::returnArray(const ml::MultiArrayPtr& array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    CacheKey key{array->shape(), array->dataType()};
    // The budget is split by the keys present before this array is added: 4 keys allow 25 arrays
    // each, and more than 100 keys allow none. The max avoids dividing by zero on an empty pool.
    const std::size_t limit = maxCacheSize / std::max<std::size_t>(cache_.size(), 1);
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    if (held >= limit) return;
    // Done after the limit check, so an array about to be dropped is not cleared for nothing.
    array->fillZero();
    if (it == cache_.end()) it = cache_.emplace(std::move(key), std::vector<ml::MultiArrayPtr>{}).first;
    it->second.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, ml::DataType>>& entries) {
    const std::size_t n = entries.size();
    if (n == 0) return;
    // Integer division shares the budget: 40 entries get 100 / 40 = 2 arrays each, 10 entries get
    // the cap of 5.
    const std::size_t perEntry = n == 1 ? 5 : std::min<std::size_t>(maxCacheSize / n, 5);
    for (const auto& [shape, type] : entries) {
        std::vector<ml::MultiArrayPtr> arrays;
        try {
            for (std::size_t i = 0; i < perEntry; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
        } catch (...) {
            continue;  // leave this key as it was
        }
        std::lock_guard lock(mutex_);
        // Arrays are allocated before the lock is taken, then replace the key's stack as a whole.
        // If a key is listed twice, the later successful entry wins.
        cache_[CacheKey{shape, type}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::pooledCount(std::span<const std::int64_t> shape, ml::DataType type) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{{shape.begin(), shape.end()}, type});
    return it == cache_.end() ? 0 : it->second.size();
}

// Includes keys whose stacks are currently empty.
std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    // Never deleted, so the pool stays usable by code that runs during static destruction.
    static MLArrayCache* cache = new MLArrayCache();
    return *cache;
}

}  // namespace tessarine
