/*
 * Checks the slot caches of state-space layers: how slots, left padding and lengths become saved
 * strings and visibility masks, and how they change when a cache advances, is extended by another
 * or returns to a checkpoint. The inputs are small arrays whose positions can be read back, so a
 * test can tell which array ended up in which slot. Every test builds its own caches and shares no
 * state with the others.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

std::vector<std::string> strings(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// MLX arrays are lazy, so the cast has to be evaluated before its buffer is read.
std::vector<int> ints(const mx::array& a) {
  mx::array c = mx::astype(a, mx::int32);
  c.eval();
  return std::vector<int>(c.data<int>(), c.data<int>() + c.size());
}

}  // namespace

TEST(CacheArrays, StateAndMetaStateRecordTheSlots) {
  MambaCache fresh;
  EXPECT_TRUE(fresh.state().empty());
  EXPECT_EQ(fresh.metaState(), strings({"2", ""}));
  EXPECT_FALSE(fresh.isTrimmable());
  EXPECT_EQ(fresh.trim(3), 0);

  ArraysCache cache(3, std::vector<int>{0, 3});
  cache.setSlot(0, encoded(0, 1, 1));
  cache.setSlot(2, encoded(0, 1, 3));
  EXPECT_EQ(cache.state().size(), 2u);
  // The strings are the slot count, the filled slots and the left padding. Slot 1 is empty and
  // adds no array, so only the list "0,2" tells restore where the two arrays belong.
  EXPECT_EQ(cache.metaState(), strings({"3", "0,2", "0,3"}));

  ArraysCache restored(0);
  restored.restore(cache.state(), cache.metaState());
  ASSERT_EQ(restored.cache().size(), 3u);
  EXPECT_FALSE(restored[1]);
  EXPECT_EQ(positionsOf(*restored[2], 3), std::vector<int>{0});
  EXPECT_EQ(ints(*restored.leftPadding()), (std::vector<int>{0, 3}));

  ArraysCache lengthsOnly(1);
  lengthsOnly.prepare(std::vector<int>{5, 2});
  // Lengths come fourth, so the unused padding keeps its place as an empty string.
  EXPECT_EQ(lengthsOnly.metaState(), strings({"1", "", "", "5,2"}));
  lengthsOnly.finalize();
  EXPECT_FALSE(lengthsOnly.lengths());
}

TEST(CacheArrays, MasksAndAdvance) {
  ArraysCache padded(1, std::vector<int>{0, 2});
  // Row 1 has a left padding of 2, which hides its positions 0 and 1.
  EXPECT_EQ(boolsOf(*padded.makeMask(4)),
            (std::vector<bool>{true, true, true, true, false, false, true, true}));
  ArraysCache withLengths(1);
  withLengths.prepare(std::vector<int>{4, 1});
  EXPECT_EQ(boolsOf(*withLengths.makeMask(4)),
            (std::vector<bool>{true, true, true, true, true, false, false, false}));
  EXPECT_FALSE(ArraysCache(1).makeMask(4));
  EXPECT_FALSE(createSSMMask(mx::zeros({1, 4, 2}), nullptr));

  ArraysCache advancing(1, std::vector<int>{0, 3});
  advancing.advance(2);
  // Advancing by 2 subtracts 2 from each row: 0 becomes -2, with no stop at zero, and 3 becomes 1.
  EXPECT_EQ(ints(*advancing.leftPadding()), (std::vector<int>{-2, 1}));
}

// Extending by a side without lengths must keep that side's rows visible.
TEST(CacheArrays, ExtendMergesRowsAndKeepsUnmaskedRowsVisible) {
  ArraysCache mine(1);
  mine.setSlot(0, mx::ones({2, 3}));
  ArraysCache theirs(1);
  theirs.prepare(std::vector<int>{1});
  mine.extend(theirs);
  ASSERT_EQ(mine[0]->shape(), (mx::Shape{3, 3}));
  // The other side's slot was never set, so its row is filled with zeros.
  EXPECT_EQ(test_support::floatValues(*mine[0]), (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 0}));
  auto mask = boolsOf(*mine.makeMask(2));
  EXPECT_EQ(mask, (std::vector<bool>{true, true, true, true, true, false}));
}

TEST(CacheArrays, SpeculativeCheckpoint) {
  MambaCache cache(std::vector<int>{2});
  EXPECT_FALSE(cache.restoreSpeculativeCheckpoint());
  cache.setSlot(0, encoded(5, 1));
  cache.saveSpeculativeCheckpoint(encoded(1, 1), encoded(2, 1), 1);
  EXPECT_TRUE(cache.hasSpeculativeCheckpoint());
  auto copy = std::dynamic_pointer_cast<MambaCache>(cache.copy());
  EXPECT_FALSE(copy->hasSpeculativeCheckpoint());
  EXPECT_EQ(positionsOf(*copy->cache()[0]), std::vector<int>{5});
  EXPECT_TRUE(cache.restoreSpeculativeCheckpoint());
  EXPECT_FALSE(cache.hasSpeculativeCheckpoint());
  EXPECT_EQ(positionsOf(*cache[0]), std::vector<int>{1});
  EXPECT_EQ(positionsOf(*cache[1]), std::vector<int>{2});
  // The checkpoint was saved with an advance of 1, so the restored padding is 2 - 1 = 1.
  EXPECT_EQ(ints(*cache.leftPadding()), std::vector<int>{1});
}
