/*
 * Feeds a growing key/value cache with arrays whose values name their own positions, then reads
 * back which positions survived. Two lengths matter throughout: the allocated one, seen along axis
 * 2 of the key array, and the valid one, given by the offset. Storage grows in blocks of 256, so
 * the expected capacities follow from how many blocks a sequence needs. The same cache is then
 * copied, restored from its state and converted to a quantized cache.
 */
#include "VantrelCommon/cache/KVCacheSimple.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// Counts allocated positions, including the unused tail, so it can exceed offset(). The keys are
// dereferenced unchecked: call it only after an update has created them.
int capacity(const KVCacheSimple& c) {
  return c.keys()->shape(2);
}

}  // namespace

TEST(KVCacheSimple, GrowsInBlocksAndReturnsTheValidPositions) {
  KVCacheSimple cache;
  auto [k, v] = cache.update(encoded(0, 3), encoded(0, 3, 1));
  EXPECT_EQ(capacity(cache), 256);
  EXPECT_EQ(cache.offset(), 3);
  EXPECT_EQ(positionsOf(k), range(0, 3));
  EXPECT_EQ(positionsOf(v, 1), range(0, 3));
  // Positions 3 to 255 fill the first block exactly, so position 256 is the first one that needs a
  // second block.
  for (int p = 3; p < 256; ++p) cache.update(encoded(p, 1), encoded(p, 1, 1));
  EXPECT_EQ(capacity(cache), 256);
  auto [k2, v2] = cache.update(encoded(256, 1), encoded(256, 1, 1));
  EXPECT_EQ(capacity(cache), 512);
  EXPECT_EQ(positionsOf(k2), range(0, 257));
  EXPECT_EQ(positionsOf(v2, 1), range(0, 257));

  KVCacheSimple big;
  // A single update of 300 positions takes two blocks at once: 300 is more than 256, so the
  // capacity is 512.
  big.update(encoded(0, 300), encoded(0, 300));
  EXPECT_EQ(capacity(big), 512);
}

TEST(KVCacheSimple, TrimThenUpdateOverwritesOrCutsTheStaleTail) {
  KVCacheSimple cache;
  cache.update(encoded(0, 100), encoded(0, 100));
  EXPECT_EQ(cache.trim(10), 10);
  EXPECT_EQ(cache.offset(), 90);
  // The marker 500 must land at index 90, directly after the kept positions; stale entries 91 to
  // 99 must not show up behind it.
  auto [k, v] = cache.update(encoded(500, 1), encoded(500, 1));
  EXPECT_EQ(capacity(cache), 256);
  EXPECT_EQ(positionsOf(k), concat(range(0, 90), {500}));

  KVCacheSimple small;
  small.update(encoded(0, 3), encoded(0, 3));
  // The return value is the number really removed: 5 requested, 3 present, 3 taken.
  EXPECT_EQ(small.trim(5), 3);
  EXPECT_EQ(small.offset(), 0);

  // Trimmed to 100 with capacity 256, then 200 new positions: cut to 100, one block appended.
  KVCacheSimple cut;
  cut.update(encoded(0, 150), encoded(0, 150));
  cut.trim(50);
  auto [k3, v3] = cut.update(encoded(1000, 200), encoded(1000, 200));
  // 100 kept positions plus one block of 256 give 356, so after a cut the capacity need not be a
  // multiple of 256.
  EXPECT_EQ(capacity(cut), 356);
  EXPECT_EQ(cut.offset(), 300);
  EXPECT_EQ(positionsOf(k3), concat(range(0, 100), range(1000, 1200)));
}

TEST(KVCacheSimple, StateAndCopy) {
  KVCacheSimple empty;
  EXPECT_TRUE(empty.state().empty());
  auto emptyCopy = std::dynamic_pointer_cast<KVCacheSimple>(empty.copy());
  EXPECT_EQ(emptyCopy->offset(), 0);
  EXPECT_FALSE(emptyCopy->keys());

  KVCacheSimple cache;
  cache.update(encoded(0, 40), encoded(0, 40, 1));
  auto state = cache.state();
  ASSERT_EQ(state.size(), 2u);
  // The state is cut to the 40 valid positions although 256 are allocated, and the copy below
  // likewise holds just 40.
  EXPECT_EQ(state[0].shape(2), 40);

  auto copy = std::dynamic_pointer_cast<KVCacheSimple>(cache.copy());
  EXPECT_EQ(copy->offset(), 40);
  EXPECT_EQ(copy->keys()->shape(2), 40);
  // Writing into the source (in place where it can) must not reach the copy, and back.
  cache.trim(5);
  // Both writes fit the room already there (35 + 5 within 256, 38 + 2 within 40), so neither side
  // gets new storage by growing, and a shared buffer would show the other's markers.
  cache.update(encoded(900, 5), encoded(900, 5, 1));
  copy->trim(2);
  copy->update(encoded(700, 2), encoded(700, 2, 1));
  EXPECT_EQ(positionsOf(cache.state()[0]), concat(range(0, 35), range(900, 905)));
  EXPECT_EQ(positionsOf(copy->state()[0]), concat(range(0, 38), range(700, 702)));

  KVCacheSimple restored;
  restored.setState({encoded(0, 17), encoded(0, 17)});
  EXPECT_EQ(restored.offset(), 17);
  EXPECT_TRUE(restored.state()[0].shape() == restored.keys()->shape());
}

TEST(KVCacheSimpleDeathTest, StateNeedsTwoArrays) {
  KVCacheSimple cache;
  EXPECT_DEATH(cache.setState({encoded(0, 1), encoded(0, 1), encoded(0, 1)}),
               "KVCacheSimple state must have exactly 2 arrays \\(keys, values\\)");
}

TEST(KVCacheSimple, NearestSupportedGroupSize) {
  struct Case {
    int requested, key, value;
    std::optional<int> expected;
  };
  // Candidates are those of 32, 64 and 128 that divide both head dimensions; the closest to the
  // request wins and a tie goes to the smaller. Request 100 with 128/128 gives 128 (distance 28
  // against 36), 96 lies midway between 64 and 128 and gives 64, and 80 is divisible by none, so
  // no value.
  const std::vector<Case> cases = {
      {64, 128, 128, 64}, {48, 128, 128, 32},         {100, 128, 128, 128},
      {0, 128, 128, 32},  {96, 128, 128, 64},         {64, 64, 96, 32},
      {128, 64, 96, 32},  {64, 80, 80, std::nullopt}, {64, 48, 64, std::nullopt},
      {64, 96, 96, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearestSupportedKVGroupSize(c.requested, c.key, c.value), c.expected)
        << c.requested << " " << c.key << " " << c.value;
  }
}

TEST(KVCacheSimple, ToQuantized) {
  KVCacheSimple empty;
  auto q = empty.toQuantized(64, 4);
  EXPECT_EQ(q->groupSize(), 64);
  EXPECT_EQ(q->bits(), 4);
  EXPECT_TRUE(q->state().empty());

  KVCacheSimple cache96;
  cache96.update(encoded(0, 5, 0, 1, 2, 96), encoded(0, 5, 0, 1, 2, 96));
  auto q96 = cache96.toQuantized(64, 4);
  // 96 is not divisible by the requested 64, so the conversion falls back to 32 instead of
  // failing.
  EXPECT_EQ(q96->groupSize(), 32);
  EXPECT_EQ(q96->offset(), 5);
  EXPECT_EQ(q96->state().size(), 6u);

  KVCacheSimple mixed;
  mixed.update(encoded(0, 5, 0, 1, 2, 80), encoded(0, 5, 0, 1, 2, 96));
  try {
    mixed.toQuantized(64, 4);
    FAIL() << "expected KVCacheError";
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(e.what(),
                 "KV cache quantization requires head dimensions divisible by one of the supported "
                 "group sizes (32, 64, 128). Requested group size: 64. Key head dim: 80. Value "
                 "head dim: 96.");
  }
  // The refused conversion throws and leaves the cache as it was, so a caller can go on with the
  // unquantized one.
  EXPECT_EQ(mixed.offset(), 5);
}

TEST(KVCacheSimple, DebugDescription) {
  KVCacheSimple cache;
  EXPECT_NE(cache.debugDescription().find(", offset: 0, step: 256, keys: -, values: -"),
            std::string::npos);
  cache.update(encoded(0, 1, 0, 1, 8, 64), encoded(0, 1, 0, 1, 8, 64));
  // The printed shape is the allocated one: 256 along axis 2 although a single position is valid.
  EXPECT_NE(cache.debugDescription().find("keys: [1, 8, 256, 64]"), std::string::npos);
}

// A decoding step writes into the existing block: the buffer stays the same memory until the
// block is full, so no step copies the whole cache.
TEST(KVCacheSimple, DecodeStepsWriteInPlace) {
  KVCacheSimple cache;
  cache.update(encoded(0, 10), encoded(0, 10));
  // MLX is lazy, so the arrays need evaluating before their data pointers mean anything.
  mx::eval(cache.innerState());
  const void* keys = cache.keys()->data<float>();
  const void* values = cache.values()->data<float>();
  for (int p = 10; p < 200; ++p) {
    {
      // The inner scope drops k and v before the next update: MLX can reuse a buffer in place only
      // while nothing else refers to it.
      auto [k, v] = cache.update(encoded(p, 1), encoded(p, 1));
      mx::eval(k, v);
    }
    mx::eval(cache.innerState());
    ASSERT_EQ(cache.keys()->data<float>(), keys) << "position " << p;
    ASSERT_EQ(cache.values()->data<float>(), values) << "position " << p;
  }
  EXPECT_EQ(positionsOf(cache.state()[0]), range(0, 200));
}
