/*
 * Checks the composite cache that groups several child caches as one layer: how it joins its
 * children's arrays and strings into one state and splits them again, trims the children together,
 * and walks nested composites. The tests keep shared pointers to the children they pass in, so
 * they can look at a child directly after calling the composite. Growing children reveal a change
 * through their offset, state-space children through their slots.
 */
#include "VantrelCommon/cache/CacheList.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

std::shared_ptr<MambaCache> mambaWithState() {
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, encoded(0, 1, 1));
  mamba->setSlot(1, encoded(0, 1, 2));
  return mamba;
}

// Holds positions 0 up to offset - 1 and adds two arrays to a composite's state, its keys and its
// values.
std::shared_ptr<KVCacheSimple> growingAt(int offset) {
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(encoded(0, offset), encoded(0, offset));
  return cache;
}

}  // namespace

TEST(CacheList, StateAndMetaStateDescribeTheChildren) {
  CacheList list({mambaWithState(), growingAt(4)});
  EXPECT_EQ(list.state().size(), 4u);
  // First comes the child count, then for each child its class name, its number of arrays, its
  // number of strings and those strings. "MambaCache", "2", "2", "2", "0,1" thus means two arrays
  // and the two strings "2" and "0,1". The counts are what allows the flat lists to be split
  // again.
  EXPECT_EQ(list.metaState(), (std::vector<std::string>{"2", "MambaCache", "2", "2", "2", "0,1",
                                                        "KVCache", "2", "1", ""}));
  EXPECT_FALSE(list.isTrimmable());
  EXPECT_EQ(list.offset(), 0);

  CacheList empty;
  EXPECT_TRUE(empty.state().empty());
  EXPECT_EQ(empty.metaState(), std::vector<std::string>{"0"});
  // With no children nothing forbids trimming, yet there is nothing to remove, so trim reports 0.
  EXPECT_TRUE(empty.isTrimmable());
  EXPECT_EQ(empty.trim(3), 0);
}

// A composite trims only when every child can remove the same count, and reports that count.
TEST(CacheList, TrimKeepsTheChildrenAligned) {
  auto growing = growingAt(10);
  CacheList withStateSpace({mambaWithState(), growing});
  EXPECT_EQ(withStateSpace.trim(3), 0);
  EXPECT_EQ(growing->offset(), 10);

  auto a = growingAt(10);
  auto b = growingAt(4);
  CacheList two({a, b});
  // The second child holds only 4 positions, so both lose 4 of the 6 asked for: 10 becomes 6 and 4
  // becomes 0.
  EXPECT_EQ(two.trim(6), 4);
  EXPECT_EQ(a->offset(), 6);
  EXPECT_EQ(b->offset(), 0);
}

TEST(CacheList, MapAndTransformLeavesKeepCompositesInPlace) {
  auto inner = std::make_shared<CacheList>(KVCacheList{growingAt(2)});
  CacheList outer({growingAt(3), inner});
  std::vector<std::vector<int>> paths;
  outer.transformLeaves({7}, [&](const std::vector<int>& path, const KVCachePtr& cache) {
    paths.push_back(path);
    return cache;
  });
  // Paths start with the given prefix 7. The nested composite is not visited itself; its index 1
  // only appears in the path of its leaf.
  EXPECT_EQ(paths, (std::vector<std::vector<int>>{{7, 0}, {7, 1, 0}}));
  outer.mapChildren([](const KVCachePtr&) -> KVCachePtr { return std::make_shared<MambaCache>(); });
  // The nested composite stays the same object and has its own child replaced, so pointers held to
  // it remain valid.
  EXPECT_EQ(outer[1], inner);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(outer[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>((*inner)[0]));
}

TEST(CacheList, SetStateSplitsAndIgnoresSurplus) {
  CacheList list({growingAt(2), growingAt(3)});
  // Each child takes as many arrays as it holds now, two apiece, and the fifth array is ignored.
  // The offsets follow from the 5 and 6 positions of the new arrays.
  list.setState({encoded(0, 5), encoded(0, 5), encoded(0, 6), encoded(0, 6), encoded(0, 1)});
  EXPECT_EQ(list[0]->offset(), 5);
  EXPECT_EQ(list[1]->offset(), 6);
}

// A composite's own state set back on it: children that hold nothing stay as they are (a growing
// child would stop on an empty list, a state-space child would lose its slots).
TEST(CacheList, SetStateLeavesEmptyChildrenAlone) {
  auto mamba = std::make_shared<MambaCache>();
  auto empty = std::make_shared<KVCacheSimple>();
  auto filled = growingAt(3);
  CacheList list({mamba, empty, filled});
  // Only the third child has arrays, so the two in this list must reach it and not the first
  // child.
  list.setState(list.state());
  EXPECT_EQ(mamba->cache().size(), 2u);
  EXPECT_FALSE(empty->keys());
  EXPECT_EQ(filled->offset(), 3);
  EXPECT_EQ(positionsOf(filled->state()[0]), range(0, 3));
}

TEST(CacheListDeathTest, UpdateStops) {
  CacheList list;
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(list.update(encoded(0, 1), encoded(0, 1)),
               "CacheList should not use update\\(keys:values:\\) - use subscript access instead");
}

TEST(CacheList, PromptCacheClassNames) {
  EXPECT_EQ(promptCacheClassName(ChunkedKVCache(4)), "ChunkedKVCache");
  EXPECT_EQ(promptCacheClassName(MambaCache()), "MambaCache");
  EXPECT_EQ(promptCacheClassName(ArraysCache(1)), "ArraysCache");
  EXPECT_EQ(promptCacheClassName(RotatingKVCache(4, 0)), "RotatingKVCache");
  // The growing cache is recorded as "KVCache", not under its C++ name.
  EXPECT_EQ(promptCacheClassName(KVCacheSimple()), "KVCache");
  EXPECT_EQ(promptCacheClassName(CacheList()), "CacheList");
}
