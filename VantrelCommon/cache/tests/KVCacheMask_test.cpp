/*
 * Pins down which cells an attention mask allows and when a plain "none" or "causal" choice
 * replaces an explicit array. The free mask builders are checked first, then masks asked of a
 * growing and of a rotating cache. In the cache tests the mask is requested before the matching
 * write, because its columns have to line up with the keys that the write will return. T marks a
 * key that a query may see.
 */
#include "VantrelCommon/cache/KVCacheMask.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// Indexes the flattened values, so r counts rows across leading dimensions too; for a batched
// mask, row 0 belongs to the first sequence.
std::vector<bool> row(const mx::array& mask, int r) {
  auto all = boolsOf(mask);
  const int width = mask.shape(-1);
  return std::vector<bool>(all.begin() + r * width, all.begin() + (r + 1) * width);
}

const bool T = true;
const bool F = false;

// The mask builders take the count of new positions from axis 1; the width 8 appears in no
// expected shape.
mx::array hidden(int n) {
  return mx::zeros({1, n, 8});
}

}  // namespace

TEST(KVCacheMask, CausalMaskArrays) {
  auto m = createCausalMask(3, 0);
  EXPECT_EQ(m.shape(), (mx::Shape{3, 3}));
  EXPECT_EQ(boolsOf(m), (std::vector<bool>{T, F, F, T, T, F, T, T, T}));
  // Two new positions after 3 cached ones give 3 + 2 = 5 columns, and row r is open up to column 3
  // + r.
  auto offset = createCausalMask(2, 3);
  EXPECT_EQ(offset.shape(), (mx::Shape{2, 5}));
  EXPECT_EQ(row(offset, 0), (std::vector<bool>{T, T, T, T, F}));
  EXPECT_EQ(row(offset, 1), (std::vector<bool>{T, T, T, T, T}));
  // With a window of 2, row 3 sees columns 2 and 3, while row 0 has just itself.
  auto window = createCausalMask(4, 0, 2);
  EXPECT_EQ(row(window, 3), (std::vector<bool>{F, F, T, T}));
  EXPECT_EQ(row(window, 0), (std::vector<bool>{T, F, F, F}));
  // The first sequence is 2 long, so its columns 2 and 3 stay closed in each row, even where the
  // causal rule would open them. Its 16 values come first in the flat list.
  auto lengths = createCausalMask(4, 0, std::nullopt, mx::array({2, 4}));
  EXPECT_EQ(lengths.shape(), (mx::Shape{2, 1, 4, 4}));
  auto values = boolsOf(lengths);
  for (int r = 0; r < 4; ++r) {
    EXPECT_FALSE(values[r * 4 + 2]);
    EXPECT_FALSE(values[r * 4 + 3]);
  }
}

TEST(KVCacheMask, DefaultChoice) {
  // One position needs no mask, even when an array is asked for. For 5 positions a window of 4
  // cuts something off and needs an array; a window of 8 does not.
  EXPECT_TRUE(defaultMaskChoice(1, 0, std::nullopt, true).isNone());
  EXPECT_TRUE(defaultMaskChoice(1, 0, 4, false).isNone());
  EXPECT_TRUE(defaultMaskChoice(5, 0, 4, false).isArray());
  EXPECT_TRUE(defaultMaskChoice(5, 0, 8, false).isCausal());
  auto asked = defaultMaskChoice(5, 0, std::nullopt, true);
  ASSERT_TRUE(asked.isArray());
  EXPECT_EQ(asked.firstArray()->shape(), (mx::Shape{5, 5}));
  EXPECT_TRUE(makeAttentionMask(1, nullptr).isNone());
  EXPECT_TRUE(makeAttentionMask(3, nullptr).isCausal());
}

// A window on a growing cache that already holds more than the window: the causal rule (or no
// mask for one position) would let queries see positions outside it.
TEST(KVCacheMask, WindowOverLongerHistoryOfAGrowingCache) {
  KVCacheSimple cache;
  cache.update(encoded(0, 10), encoded(0, 10));
  // 10 held keys and 1 new one make 11 columns, of which the window leaves the last 4, columns 7
  // to 10.
  auto one = cache.makeMask(1, 4, false);
  ASSERT_TRUE(one.isArray());
  EXPECT_EQ(boolsOf(*one.firstArray()), (std::vector<bool>{F, F, F, F, F, F, F, T, T, T, T}));
  auto two = cache.makeMask(2, 8, false);
  ASSERT_TRUE(two.isArray());
  EXPECT_EQ(two.firstArray()->shape(), (mx::Shape{2, 12}));
  // All 12 positions fit in a window of 20, so the causal rule alone is enough.
  EXPECT_TRUE(cache.makeMask(2, 20, false).isCausal());
}

TEST(KVCacheMask, ListFormWithBoundedFirstCache) {
  RotatingKVCache bounded(4, 0, 256);
  for (int t = 0; t < 10; ++t) bounded.update(encoded(t, 1), encoded(t, 1));
  KVCacheList list = {std::make_shared<RotatingKVCache>(bounded)};
  auto mask = createAttentionMask(hidden(2), list, false);
  ASSERT_TRUE(mask.isArray());
  EXPECT_EQ(mask.firstArray()->shape(), (mx::Shape{2, 5}));
  // Three old keys and two new ones make 5 columns. Row 1 loses column 0 because the capacity of 4
  // also acts as its window.
  EXPECT_EQ(boolsOf(*mask.firstArray()), (std::vector<bool>{T, T, T, T, F, F, T, T, T, T}));
  // The keys the cache returns for two positions are its 3 newest and the 2 new ones.
  auto [k, v] = list[0]->update(encoded(10, 2), encoded(10, 2));
  EXPECT_EQ(k.shape(2), 5);

  RotatingKVCache roomy(16, 0, 256);
  roomy.update(encoded(0, 2), encoded(0, 2));
  KVCacheList roomyList = {std::make_shared<RotatingKVCache>(roomy)};
  // 2 held and 3 new positions stay below the capacity of 16, so nothing has to be hidden beyond
  // the causal rule.
  EXPECT_TRUE(createAttentionMask(hidden(3), roomyList, false).isCausal());
  EXPECT_TRUE(createAttentionMask(hidden(1), roomyList, true).isNone());

  KVCacheList growing = {std::make_shared<KVCacheSimple>()};
  growing[0]->update(encoded(0, 6), encoded(0, 6));
  // This overload returns an optional array: 6 + 4 = 10 columns for four positions, and an empty
  // result for one.
  auto plain = createAttentionMask(hidden(4), growing);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->shape(), (mx::Shape{4, 10}));
  EXPECT_FALSE(createAttentionMask(hidden(1), growing));
}

// After a trim a full rotating cache returns fewer keys than its capacity; the list-form mask
// must count those, not the offset.
TEST(KVCacheMask, ListFormAfterTrimOfAnEvictedRing) {
  auto cache = std::make_shared<RotatingKVCache>(8, 0, 4);
  for (int t = 0; t < 20; ++t) cache->update(encoded(t, 1), encoded(t, 1));
  // Three of the 8 held keys remain, while the offset is far larger; a width taken from the offset
  // would not match the keys.
  ASSERT_EQ(cache->trim(5), 5);
  KVCacheList list = {cache};
  auto mask = createAttentionMask(hidden(3), list, true);
  ASSERT_TRUE(mask.isArray());
  auto [k, v] = cache->update(encoded(100, 3), encoded(100, 3));
  EXPECT_EQ(mask.firstArray()->shape(-1), k.shape(2));
}
