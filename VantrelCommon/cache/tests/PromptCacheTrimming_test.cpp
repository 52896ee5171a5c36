/*
 * Checks two ways of shortening a whole list of layer caches without letting the layers drift
 * apart. A trim removes from each cache what the shortest can give, or nothing if one cannot be
 * trimmed. A speculative rewind takes back a single position: growing caches are trimmed,
 * state-space caches return to a saved checkpoint. If one layer has to decline, the others must
 * stay untouched.
 */
#include "VantrelCommon/cache/PromptCacheTrimming.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

std::shared_ptr<KVCacheSimple> growingAt(int offset) {
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(encoded(0, offset), encoded(0, offset));
  return cache;
}

// The live slot holds marker 9 and the checkpoint markers 1 and 2, so reading 1 from slot 0 later
// proves that the checkpoint was restored.
std::shared_ptr<MambaCache> mambaWithCheckpoint() {
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, encoded(9, 1));
  mamba->saveSpeculativeCheckpoint(encoded(1, 1), encoded(2, 1), 0);
  return mamba;
}

}  // namespace

TEST(PromptCacheTrimming, TrimsOnlyWhatEveryCacheCanRemove) {
  EXPECT_EQ(trimPromptCache({}, 3), 0);
  auto a = growingAt(10), b = growingAt(10);
  EXPECT_EQ(trimPromptCache({a, b}, 4), 4);
  EXPECT_EQ(a->offset(), 6);
  EXPECT_EQ(b->offset(), 6);
  auto big = growingAt(10), small = growingAt(3);
  // The shortest cache sets the amount: min(8, 10, 3) = 3 is removed from both, leaving 7 and 0.
  EXPECT_EQ(trimPromptCache({big, small}, 8), 3);
  EXPECT_EQ(big->offset(), 7);
  EXPECT_EQ(small->offset(), 0);
  auto c = growingAt(5);
  EXPECT_EQ(trimPromptCache({c, std::make_shared<MambaCache>()}, 2), 0);
  EXPECT_EQ(c->offset(), 5);
}

TEST(PromptCacheTrimming, RewindTakesBackOnePositionOnEveryLayer) {
  // Only a rewind of exactly 1 is supported, so 2 is declined. An empty list has no layer that
  // could decline and reports 1.
  EXPECT_EQ(rewindSpeculativePromptCache({growingAt(5)}, 2), 0);
  EXPECT_EQ(rewindSpeculativePromptCache({}, 1), 1);
  auto growing = growingAt(5);
  auto mamba = mambaWithCheckpoint();
  EXPECT_EQ(rewindSpeculativePromptCache({growing, mamba}, 1), 1);
  EXPECT_EQ(growing->offset(), 4);
  EXPECT_FALSE(mamba->hasSpeculativeCheckpoint());
  EXPECT_EQ(positionsOf(*(*mamba)[0]), std::vector<int>{1});
  // The first rewind used up the checkpoint, so the second is declined and the growing cache stays
  // at 4.
  EXPECT_EQ(rewindSpeculativePromptCache({growing, mamba}, 1), 0);
  EXPECT_EQ(growing->offset(), 4);

  auto empty = std::make_shared<KVCacheSimple>();
  EXPECT_EQ(rewindSpeculativePromptCache({empty}, 1), 0);
  auto composite = std::make_shared<CacheList>(KVCacheList{growingAt(5), growingAt(5)});
  // A composite is declined even though both of its children could be trimmed.
  EXPECT_EQ(rewindSpeculativePromptCache({composite}, 1), 0);
  EXPECT_EQ(std::static_pointer_cast<CacheList>(composite)->caches()[0]->offset(), 5);

  auto withCheckpoint = mambaWithCheckpoint();
  discardSpeculativePromptCacheCheckpoints({withCheckpoint});
  EXPECT_EQ(rewindSpeculativePromptCache({withCheckpoint}, 1), 0);
}

// A ring (as a crafted prompt-cache file can describe it) whose live positions all lie in its
// preserved prefix cannot give one back: the rewind declines instead of stopping the process.
TEST(PromptCacheTrimming, RewindDeclinesARingWithNothingRemovable) {
  auto ring = restorePromptCacheLayer("RotatingKVCache", {encoded(0, 2), encoded(0, 2)},
                                      {"4", "16", "256", "10", "2", "modelNative", "false"});
  // The ring reports itself trimmable, so that answer alone does not show that a position can be
  // removed.
  ASSERT_TRUE(ring->isTrimmable());
  auto growing = growingAt(5);
  auto mamba = mambaWithCheckpoint();
  // The ring stands between the other two, so a rewind that changed layers while still checking
  // them would already have shortened the growing cache.
  EXPECT_EQ(rewindSpeculativePromptCache({growing, ring, mamba}, 1), 0);
  EXPECT_EQ(growing->offset(), 5);
  EXPECT_EQ(ring->offset(), 10);
  EXPECT_TRUE(mamba->hasSpeculativeCheckpoint());
}
