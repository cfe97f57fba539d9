/*
 * Checks the cache's eviction order, its cost accounting and its use from several threads. Each
 * test builds its own small cache with a limit chosen so that the sums can be followed by hand. A
 * Get is never neutral here: it moves the key to the front and so changes which entry a later Set
 * evicts.
 */
#include "platform/foundation/cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vk {
namespace {

TEST(CostLimitedCacheTest, EvictsLeastRecentlyUsedWhenOverLimit) {
  CostLimitedCache cache(10);
  cache.Set("a", "A", 4);
  cache.Set("b", "B", 4);
  EXPECT_EQ(cache.Get("a"), "A");  // "b" is now the least recently used
  // 4 + 4 + 4 = 12 is over the limit of 10, and dropping "b" alone brings it back to 8.
  cache.Set("c", "C", 4);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Get("a"), "A");
  EXPECT_EQ(cache.Get("c"), "C");
  EXPECT_EQ(cache.total_cost(), 8u);

  cache.Set("d", "D", 10);  // exactly the limit: pushes out everything else
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("c"), std::nullopt);
  EXPECT_EQ(cache.Get("d"), "D");
  EXPECT_EQ(cache.total_cost(), 10u);
}

TEST(CostLimitedCacheTest, ReplacingAKeyReplacesItsCost) {
  CostLimitedCache cache(10);
  cache.Set("a", "A1", 6);
  cache.Set("a", "A2", 3);
  EXPECT_EQ(cache.total_cost(), 3u);
  EXPECT_EQ(cache.Get("a"), "A2");
  cache.Set("b", "B", 7);
  EXPECT_EQ(cache.Get("a"), "A2") << "6 + 7 would have evicted, 3 + 7 does not";
}

TEST(CostLimitedCacheTest, EntryAboveLimitIsNotKeptAndDropsOldValue) {
  CostLimitedCache cache(10);
  cache.Set("small", "s", 2);
  cache.Set("big", "old", 3);
  cache.Set("big", "huge", 11);
  EXPECT_EQ(cache.Get("big"), std::nullopt) << "a stale value must not be served";
  EXPECT_EQ(cache.Get("small"), "s") << "others are not pushed out for nothing";
  EXPECT_EQ(cache.total_cost(), 2u);
}

TEST(CostLimitedCacheTest, RemoveAndRemoveAll) {
  CostLimitedCache cache(100);
  cache.Set("a", "A", 1);
  cache.Set("b", "B", 2);
  cache.Remove("a");
  cache.Remove("never there");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.total_cost(), 2u);
  cache.RemoveAll();
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.total_cost(), 0u);
}

TEST(CostLimitedCacheTest, ZeroLimitMeansNoLimit) {
  CostLimitedCache cache(0);
  cache.Set("a", "A", 1'000'000);
  cache.Set("b", "B", 1'000'000);
  EXPECT_EQ(cache.Get("a"), "A");
  EXPECT_EQ(cache.total_cost(), 2'000'000u);
}

TEST(CostLimitedCacheTest, ConcurrentUseKeepsCostConsistent) {
  CostLimitedCache cache(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 40);
        // Costs of 1 to 5 spread over 40 keys add up to 120 for one thread's full round, well
        // above the limit of 50, so evictions keep happening during the run.
        cache.Set(key, key, 1 + static_cast<std::size_t>(i % 5));
        // A miss is allowed, since another thread may have removed or evicted the key. A hit must
        // equal the key, because every key is stored with itself as its value.
        if (auto v = cache.Get(std::to_string(i % 40))) {
          EXPECT_EQ(*v, std::to_string(i % 40));
        }
        if (i % 13 == 0) cache.Remove(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.total_cost(), 50u);
  // The cost total matches what is actually held.
  cache.RemoveAll();
  EXPECT_EQ(cache.total_cost(), 0u);
}

}  // namespace
}  // namespace vk
