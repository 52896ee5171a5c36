/*
 * Exercises the quantized cache: growth of its storage in blocks, choice of group size, trimming,
 * saved state and conversion to and from the growing cache. Two lengths matter throughout: the
 * allocated positions and the offset, which counts those in use. Saved state is cut to the offset,
 * so a copy starts with less room than its source. Inputs are seeded random tensors, so the checks
 * rest on shapes, counts and a tolerance.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// Equal arguments give equal tensors, so keys and values are identical unless the seeds differ.
// The round trip passes another seed for the values so that a swap would show.
mx::array randomKV(int positions, int dim = 64, int heads = 2, uint64_t seed = 7) {
  return mx::random::normal({1, heads, positions, dim}, mx::float32, 0.0f, 1.0f,
                            mx::random::key(seed));
}

// Measures capacity on the position axis, not the offset. The cache must have been written to
// first, since keys() is dereferenced here.
int allocated(const QuantizedKVCache& c) {
  return c.keys()->packed.shape(-2);
}

}  // namespace

TEST(KVCacheQuantized, AllocatesInBlocksAndResolvesTheGroupSize) {
  QuantizedKVCache one(64, 4);
  one.updateQuantized(randomKV(1), randomKV(1));
  // Capacity is rounded up to blocks of 256: 1 position takes one block, 300 take two, giving 512.
  EXPECT_EQ(allocated(one), 256);
  QuantizedKVCache many(64, 4);
  many.updateQuantized(randomKV(300), randomKV(300));
  EXPECT_EQ(allocated(many), 512);

  // 96 is not divisible by the requested 64, so the group size falls to 32, which divides it.
  QuantizedKVCache odd(64, 4);
  odd.updateQuantized(randomKV(2, 96), randomKV(2, 96));
  EXPECT_EQ(odd.groupSize(), 32);
  // A request of 96 lies 32 away from both 64 and 128, and the smaller wins. A request of 100 is
  // 36 from 64 but 28 from 128, so it becomes 128.
  QuantizedKVCache tie(96, 4);
  tie.updateQuantized(randomKV(2, 128), randomKV(2, 128));
  EXPECT_EQ(tie.groupSize(), 64);
  QuantizedKVCache hundred(100, 4);
  hundred.updateQuantized(randomKV(2, 128), randomKV(2, 128));
  EXPECT_EQ(hundred.groupSize(), 128);
}

// Each death statement runs in a child process, so the cache here stays unchanged and can be
// reused. Messages are matched as regular expressions, hence the escaped parentheses below.
TEST(KVCacheQuantizedDeathTest, UnsupportedHeadsAndPlainUpdateStop) {
  QuantizedKVCache cache(64, 4);
  EXPECT_DEATH(cache.updateQuantized(randomKV(1, 80), randomKV(1, 80)),
               "Requested group size: 64. Key head dim: 80. Value head dim: 80.");
  EXPECT_DEATH(cache.update(randomKV(1), randomKV(1)),
               "`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
  EXPECT_DEATH(
      cache.setState({randomKV(1)}),
      "QuantizedKVCache state must have exactly 6 or 4 arrays \\(3/2 for keys, 3/2 for values\\)");
  EXPECT_DEATH(cache.setMetaState({"1", "2"}),
               "QuantizedKVCache metaState must have exactly 4 values");
  EXPECT_DEATH(cache.setMetaState({"1", "2", "x", "4"}),
               "Failed to convert QuantizedKVCache metaState values to integers");
}

TEST(KVCacheQuantized, TrimmedStorageIsCutBeforeGrowing) {
  QuantizedKVCache cache(64, 4);
  cache.updateQuantized(randomKV(300), randomKV(300));
  EXPECT_EQ(cache.trim(50), 50);
  cache.updateQuantized(randomKV(300, 64, 2, 9), randomKV(300, 64, 2, 9));
  // After the trim 250 positions are in use, and 300 more do not fit in 512. Storage is cut to 250
  // before two blocks are added: 250 + 512 = 762. Without the cut it would be 1024.
  EXPECT_EQ(allocated(cache), 762);
  EXPECT_EQ(cache.offset(), 550);
  QuantizedKVCache small(64, 4);
  small.updateQuantized(randomKV(40), randomKV(40));
  // A trim larger than the content is clamped and returns the number really removed.
  EXPECT_EQ(small.trim(1000), 40);
  EXPECT_EQ(small.offset(), 0);
}

TEST(KVCacheQuantized, StateMetaStateAndCopy) {
  QuantizedKVCache cache(64, 4);
  EXPECT_TRUE(cache.state().empty());
  cache.updateQuantized(randomKV(300), randomKV(300));
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"256", "300", "64", "4"}));
  auto state = cache.state();
  ASSERT_EQ(state.size(), 6u);
  // Three arrays each for keys and values, cut to the 300 used positions although 512 are
  // allocated.
  for (const auto& a : state) EXPECT_EQ(a.shape(-2), 300);

  auto copy = std::dynamic_pointer_cast<QuantizedKVCache>(cache.copy());
  EXPECT_EQ(allocated(*copy), 300);
  EXPECT_EQ(copy->metaState(), cache.metaState());
  copy->updateQuantized(randomKV(1), randomKV(1));
  // The copy has no spare room after its 300 positions, so one more write adds a block: 300 + 256
  // = 556. The source keeps its offset.
  EXPECT_EQ(allocated(*copy), 556);
  EXPECT_EQ(cache.offset(), 300);

  QuantizedKVCache restored(64, 4);
  // Offset, group size and bits from the metadata replace the constructor's values, even with no
  // arrays loaded.
  restored.setMetaState({"999", "10", "32", "8"});
  EXPECT_EQ(restored.offset(), 10);
  EXPECT_EQ(restored.groupSize(), 32);
  EXPECT_EQ(restored.bits(), 8);
}

TEST(KVCacheQuantized, RoundTripThroughGrowingCache) {
  KVCacheSimple growing;
  auto keys = randomKV(20);
  auto values = randomKV(20, 64, 2, 11);
  growing.update(keys, values);
  auto quantized = growing.toQuantized(64, 8);
  auto back = quantized->toUnquantized();
  EXPECT_EQ(back->offset(), 20);
  auto state = back->state();
  // The relative tolerance is 0, so each element may differ by at most 0.05, which leaves room for
  // the 8-bit rounding.
  EXPECT_TRUE(mx::allclose(state[0], keys, 0.0, 0.05).item<bool>());
  EXPECT_TRUE(mx::allclose(state[1], values, 0.0, 0.05).item<bool>());

  // An offset without arrays must survive the conversion too.
  QuantizedKVCache empty(64, 4);
  empty.setOffset(7);
  auto emptyBack = empty.toUnquantized();
  EXPECT_TRUE(emptyBack->state().empty());
  EXPECT_EQ(emptyBack->offset(), 7);
}
