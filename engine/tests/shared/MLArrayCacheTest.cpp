/*
 * Exercises a pool of arrays keyed by shape and element type, where taking an array removes it
 * from the pool and returning it puts it back. The expected counts follow from a budget of 100
 * arrays divided by the number of keys, with prewarming also capped at five per key.
 */
#include "shared/MLArrayCache.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessarine {
namespace {

using ml::DataType;
using Shape = std::vector<std::int64_t>;

TEST(MLArrayCacheTest, ReturnedArrayIsZeroedAndHandedOutAgain) {
    MLArrayCache cache;
    const Shape shape{1, 240000};
    auto fresh = cache.getArray(shape, DataType::float32);
    EXPECT_EQ(fresh->value(12345), 0.0);
    fresh->setValue(12345, 0.5);
    cache.returnArray(fresh);
    EXPECT_EQ(cache.pooledCount(shape, DataType::float32), 1u);
    auto again = cache.getArray(shape, DataType::float32);
    // The same object comes back, so the zero read next shows that the cache cleared the 0.5
    // written before the return.
    EXPECT_EQ(again, fresh);
    EXPECT_EQ(again->value(12345), 0.0);
    EXPECT_EQ(cache.pooledCount(shape, DataType::float32), 0u);
    // Same shape, other type: a different key.
    EXPECT_NE(cache.getArray(shape, DataType::int32), fresh);
}

TEST(MLArrayCacheTest, BudgetIsSharedAcrossKeys) {
    MLArrayCache cache;
    const Shape a{1}, b{2}, c{3};
    cache.prewarm({{a, DataType::float32}, {b, DataType::float32}, {c, DataType::float32}});  // 5 each
    // Prewarming left 5, and 28 more reach the limit of 33. All three keys must exist beforehand,
    // since the limit depends on how many there are.
    for (int i = 0; i < 28; ++i) cache.returnArray(ml::MultiArray::make(a, DataType::float32));
    ASSERT_EQ(cache.pooledCount(a, DataType::float32), 33u);
    ASSERT_EQ(cache.keyCount(), 3u);
    // 100 / 3 = 33: a 34th array is dropped ...
    cache.returnArray(ml::MultiArray::make(a, DataType::float32));
    EXPECT_EQ(cache.pooledCount(a, DataType::float32), 33u);
    // ... while a key holding 32 still takes one.
    for (int i = 0; i < 27; ++i) cache.returnArray(ml::MultiArray::make(b, DataType::float32));
    // 5 prewarmed plus 27 returned.
    ASSERT_EQ(cache.pooledCount(b, DataType::float32), 32u);
    cache.returnArray(ml::MultiArray::make(b, DataType::float32));
    EXPECT_EQ(cache.pooledCount(b, DataType::float32), 33u);
}

TEST(MLArrayCacheTest, PrewarmSplitsTheBudget) {
    struct Case {
        std::size_t entries;
        std::size_t perEntry;
    };
    // 30 entries get 100 / 30 = 3 each. 101 entries get 0 by integer division, yet their keys
    // still exist. For 1 and 2 entries the cap of 5 applies.
    for (const Case& c : {Case{1, 5}, Case{30, 3}, Case{101, 0}, Case{2, 5}}) {
        MLArrayCache cache;
        std::vector<std::pair<Shape, DataType>> entries;
        // The second dimension differs for each entry, so no two share a key.
        for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({Shape{1, static_cast<std::int64_t>(i + 1)}, DataType::float32});
        cache.prewarm(entries);
        EXPECT_EQ(cache.keyCount(), c.entries);
        EXPECT_EQ(cache.pooledCount(Shape{1, 1}, DataType::float32), c.perEntry) << c.entries << " entries";
    }
}

TEST(MLArrayCacheTest, PrewarmReplacesAndSkipsWhatCannotBeAllocated) {
    MLArrayCache cache;
    for (int i = 0; i < 8; ++i) cache.returnArray(ml::MultiArray::make({4}, DataType::int32));
    // The 8 pooled arrays are replaced by 5 and not topped up to 13. The entry too large to
    // allocate leaves no key behind and raises nothing.
    cache.prewarm({{Shape{4}, DataType::int32}, {Shape{1, std::int64_t{1} << 60}, DataType::float32}});
    EXPECT_EQ(cache.pooledCount(Shape{4}, DataType::int32), 5u);
    EXPECT_EQ(cache.keyCount(), 1u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCacheTest, ConcurrentTakeAndReturnKeepsEveryArray) {
    MLArrayCache cache;
    const Shape shape{2, 1, 640};
    auto worker = [&] {
        for (int i = 0; i < 500; ++i) cache.returnArray(cache.getArray(shape, DataType::float32));
    };
    std::thread t1(worker), t2(worker), t3(worker);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_GE(cache.pooledCount(shape, DataType::float32), 1u);
    // Each worker holds at most one array at a time, so no more than three are ever needed. If the
    // threads happen to run one after another, a single array serves them all.
    EXPECT_LE(cache.pooledCount(shape, DataType::float32), 3u);
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

}  // namespace
}  // namespace tessarine
