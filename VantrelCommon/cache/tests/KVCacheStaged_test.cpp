#include <gtest/gtest.h>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/RotatingStagedKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

std::shared_ptr<RotatingKVCache> liveAt(int offset, int maxSize = 8, int keep = 2) {
  auto live = std::make_shared<RotatingKVCache>(maxSize, keep, 4);
  for (int t = 0; t < offset; ++t) live->update(encoded(t, 1), encoded(t, 1));
  return live;
}

}  // namespace

TEST(KVCacheStaged, UpdateReturnsTheViewThenTheStagedPositions) {
  auto live = liveAt(10);
  RotatingStagedKVCache staged(live);
  auto [k, v] = staged.update(encoded(10, 3), encoded(10, 3));
  EXPECT_EQ(staged.offset(), 13);
  EXPECT_EQ(staged.ropeOffset().scalarValue(), 13);
  EXPECT_EQ(positionsOf(k), (std::vector<int>{0, 1, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(live->offset(), 10);
  EXPECT_EQ(staged.maxSize(), 8);
  EXPECT_FALSE(staged.isTrimmable());
  EXPECT_EQ(staged.trim(2), 0);

  RotatingStagedKVCache fresh(std::make_shared<RotatingKVCache>(8, 2, 4));
  auto [k2, v2] = fresh.update(encoded(0, 2), encoded(0, 2));
  EXPECT_EQ(positionsOf(k2), range(0, 2));
}

TEST(KVCacheStaged, CommitWritesTheAcceptedPrefix) {
  auto live = liveAt(10);
  RotatingStagedKVCache none(live);
  none.update(encoded(10, 3), encoded(10, 3));
  none.commit(-1);
  EXPECT_EQ(live->offset(), 10);
  EXPECT_EQ(none.stagedCount(), 0);

  RotatingStagedKVCache many(live);
  many.update(encoded(10, 3), encoded(10, 3));
  many.commit(5);
  EXPECT_EQ(live->offset(), 13);

  // One accepted position on a full ring wraps exactly as a decoding step would.
  auto full = liveAt(8);
  auto reference = liveAt(8);
  RotatingStagedKVCache one(full);
  one.update(encoded(8, 2), encoded(8, 2));
  one.commit(1);
  reference->update(encoded(8, 1), encoded(8, 1));
  EXPECT_EQ(positionsOf(full->state()[0]), positionsOf(reference->state()[0]));
  EXPECT_EQ(full->metaState(), reference->metaState());

  // Two accepted positions take the several-position path: the ring comes back in time order.
  auto wrapped = liveAt(12);
  RotatingStagedKVCache two(wrapped);
  two.update(encoded(12, 3), encoded(12, 3));
  two.commit(2);
  EXPECT_EQ(wrapped->offset(), 14);
  EXPECT_FALSE(wrapped->isWrapped());
  EXPECT_EQ(positionsOf(wrapped->state()[0]), (std::vector<int>{0, 1, 7, 8, 9, 10, 11, 12, 13}));
}

// The mask of a later step in the round must cover the positions staged before it.
TEST(KVCacheStaged, MaskCountsPositionsStagedEarlier) {
  for (int liveOffset : {0, 3, 10}) {
    auto live = liveAt(liveOffset);
    RotatingStagedKVCache staged(live);
    for (int step : {2, 1, 2}) {
      auto mask = staged.makeMask(step, std::nullopt, true);
      auto [k, v] = staged.update(encoded(100, step), encoded(100, step));
      ASSERT_TRUE(mask.isArray());
      EXPECT_EQ(mask.firstArray()->shape(-1), k.shape(2)) << liveOffset << " " << step;
    }
    // Without asking for an array, a step that would see more than the window gets one.
    auto mask = staged.makeMask(1, std::nullopt, false);
    auto [k, v] = staged.update(encoded(200, 1), encoded(200, 1));
    if (k.shape(2) > 8) {
      ASSERT_TRUE(mask.isArray());
      auto visible = boolsOf(*mask.firstArray());
      EXPECT_EQ(std::count(visible.begin(), visible.end(), true), 8);
    }
  }
}

// The list form that most architectures call sees a staged first cache the same way.
TEST(KVCacheStaged, ListFormMaskCountsTheStagedPositions) {
  auto staged = std::make_shared<RotatingStagedKVCache>(liveAt(10));
  staged->update(encoded(10, 2), encoded(10, 2));
  KVCacheList list = {staged};
  auto mask = createAttentionMask(mx::zeros({1, 3, 8}), list, false);
  auto [k, v] = staged->update(encoded(12, 3), encoded(12, 3));
  ASSERT_TRUE(mask.isArray());
  EXPECT_EQ(mask.firstArray()->shape(), (mx::Shape{3, k.shape(2)}));
  // Each new position sees its own 8 newest positions.
  auto visible = boolsOf(*mask.firstArray());
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(
        std::count(visible.begin() + r * k.shape(2), visible.begin() + (r + 1) * k.shape(2), true),
        8)
        << r;
  }
}

TEST(KVCacheStagedDeathTest, RoundScopedOperationsStop) {
  RotatingStagedKVCache staged(liveAt(3));
  EXPECT_DEATH(
      staged.setState({encoded(0, 1), encoded(0, 1)}),
      "RotatingStagedKVCache is round-scoped and cannot be restored from state \\(2 arrays\\)");
  EXPECT_DEATH(
      staged.setMetaState({"a"}),
      "RotatingStagedKVCache is round-scoped and cannot be restored from metaState \\(1 values\\)");
  EXPECT_DEATH(staged.copy(), "RotatingStagedKVCache is round-scoped and cannot be copied");
}
