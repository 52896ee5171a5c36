/*
 * Tests a growing cache that can drop its oldest positions in chunks. The offset counts positions
 * since the beginning, while the start position tells how many were dropped at the front, so the
 * arrays hold offset minus start valid entries. Trimming is a separate call that the caller makes
 * between updates; an update alone does not shorten the arrays. The tests follow these two numbers
 * through trimming, copying, restoring and mask building.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// The parentheses of the call keep the commas of a list together inside the test macros, where
// braces alone would be split into several macro arguments.
std::vector<std::string> strings(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

TEST(KVCacheChunked, MetaState) {
  EXPECT_EQ(ChunkedKVCache(512).metaState(), strings({"512", "0"}));
  EXPECT_EQ(ChunkedKVCache(std::nullopt).metaState(), strings({"None", "0"}));
  ChunkedKVCache cache(512);
  cache.setMetaState(strings({"None", "7"}));
  EXPECT_FALSE(cache.chunkSize());
  EXPECT_EQ(cache.startPosition(), 7);
  // Unreadable strings do not stop the program: the chunk size becomes absent and the start
  // position 0, replacing the 7 set before.
  cache.setMetaState(strings({"abc", "xyz"}));
  EXPECT_FALSE(cache.chunkSize());
  EXPECT_EQ(cache.startPosition(), 0);
}

TEST(KVCacheChunkedDeathTest, MetaStateNeedsTwoStrings) {
  // In contrast to unreadable text, a wrong number of strings is fatal, whether there are too few
  // or too many.
  ChunkedKVCache cache(512);
  EXPECT_DEATH(cache.setMetaState(strings({"1"})),
               "ChunkedKVCache metaState must have exactly 2 values");
  EXPECT_DEATH(cache.setMetaState(strings({"1", "2", "3"})),
               "ChunkedKVCache metaState must have exactly 2 values");
}

// The front trim keeps the newest chunkSize valid positions; it never counts spare capacity as
// positions (which dropped valid ones or moved the start past the offset).
TEST(KVCacheChunked, FrontTrimKeepsTheNewestValidPositions) {
  ChunkedKVCache cache(512);
  for (int p = 0; p < 600; ++p) cache.update(encoded(p, 1), encoded(p, 1, 1));
  // Storage grows in steps of 256, so 600 single positions occupy three steps, 768. The 168 spare
  // places must not enter the trim calculation.
  EXPECT_EQ(cache.keys()->shape(2), 768);
  cache.maybeTrimFront();
  // 600 valid positions minus the chunk of 512 gives 88. The offset stays at 600, because later
  // positions must continue from there.
  EXPECT_EQ(cache.startPosition(), 88);
  EXPECT_EQ(cache.offset(), 600);
  EXPECT_EQ(positionsOf(cache.state()[0]), range(88, 600));
  auto [k, v] = cache.update(encoded(600, 1), encoded(600, 1, 1));
  // The update appends without trimming again, so the result has 513 positions, one more than the
  // chunk size, until the next trim.
  EXPECT_EQ(positionsOf(k), range(88, 601));
  EXPECT_EQ(positionsOf(v, 1), range(88, 601));

  // Capacity far above the valid positions after a trim: nothing valid is lost.
  ChunkedKVCache trimmed(256);
  trimmed.update(encoded(0, 700), encoded(0, 700));
  // This leaves 200 valid positions in storage made for 700. Because 200 is below the chunk of
  // 256, the front trim has nothing to drop.
  trimmed.trim(500);
  trimmed.maybeTrimFront();
  EXPECT_EQ(trimmed.startPosition(), 0);
  EXPECT_EQ(positionsOf(trimmed.state()[0]), range(0, 200));
  // A request beyond the content removes what is there, and the return value reports 200 rather
  // than 1000.
  EXPECT_EQ(trimmed.trim(1000), 200);
  EXPECT_EQ(trimmed.offset(), 0);
}

TEST(KVCacheChunked, NothingToTrimBelowTheChunkOrWithoutOne) {
  ChunkedKVCache small(512);
  small.update(encoded(0, 300), encoded(0, 300));
  small.maybeTrimFront();
  EXPECT_EQ(small.startPosition(), 0);
  ChunkedKVCache unbounded(std::nullopt);
  // Without a chunk size there is no limit to trim to, so even 900 positions remain.
  unbounded.update(encoded(0, 900), encoded(0, 900));
  unbounded.maybeTrimFront();
  EXPECT_EQ(unbounded.startPosition(), 0);
}

TEST(KVCacheChunked, CopyAndRestoreKeepTheStartPosition) {
  ChunkedKVCache cache(256);
  cache.update(encoded(0, 400), encoded(0, 400));
  cache.maybeTrimFront();
  // 400 positions minus a chunk of 256 puts the start at 144.
  ASSERT_EQ(cache.startPosition(), 144);
  auto copy = std::dynamic_pointer_cast<ChunkedKVCache>(cache.copy());
  EXPECT_EQ(copy->offset(), 400);
  EXPECT_EQ(copy->startPosition(), 144);
  EXPECT_EQ(positionsOf(copy->state()[0]), range(144, 400));

  ChunkedKVCache restored(std::nullopt);
  restored.setState(cache.state());
  // The state holds 256 positions, 144 to 399. The offset of 400 results when the start position
  // of 144 from the meta state is added, so both parts are needed for a restore.
  restored.setMetaState(cache.metaState());
  EXPECT_EQ(restored.offset(), 400);
  EXPECT_EQ(restored.startPosition(), 144);
  auto [k, v] = restored.update(encoded(400, 1), encoded(400, 1));
  EXPECT_EQ(positionsOf(k), range(144, 401));
  // Trimming stops at the start position: 401 - 144 = 257 positions can go, and the offset ends at
  // 144 instead of 0, since the earlier ones no longer exist.
  EXPECT_EQ(restored.trim(1000), 257);
  EXPECT_EQ(restored.offset(), 144);
}

// After a front trim the keys an update returns start at the start position: every mask array
// must be as wide as those keys, and a window counts from the newest positions.
TEST(KVCacheChunked, MasksAfterAFrontTrimMatchTheReturnedKeys) {
  auto cache = std::make_shared<ChunkedKVCache>(256);
  cache->update(encoded(0, 400), encoded(0, 400));
  cache->maybeTrimFront();
  ASSERT_EQ(cache->startPosition(), 144);
  // The masks are built before the update, as a model does, and have to foresee its result: 256
  // kept positions plus 3 new ones give a width of 259, not 403.
  auto own = cache->makeMask(3, std::nullopt, true);
  auto windowed = cache->makeMask(1, 4, false);
  auto listed = createAttentionMask(mx::zeros({1, 3, 8}), KVCacheList{cache}, true);
  auto plain = createAttentionMask(mx::zeros({1, 3, 8}), KVCacheList{cache});
  ASSERT_TRUE(own.isArray());
  ASSERT_TRUE(windowed.isArray());
  ASSERT_TRUE(listed.isArray());
  ASSERT_TRUE(plain);
  // The copy preserves the state at offset 400, so the mask for one token can be checked against
  // an update of one token after the original has advanced by three.
  auto copy = std::dynamic_pointer_cast<ChunkedKVCache>(cache->copy());
  auto [k3, v3] = cache->update(encoded(400, 3), encoded(400, 3));
  EXPECT_EQ(own.firstArray()->shape(), (mx::Shape{3, k3.shape(2)}));
  EXPECT_EQ(listed.firstArray()->shape(), (mx::Shape{3, k3.shape(2)}));
  EXPECT_EQ(plain->shape(), (mx::Shape{3, k3.shape(2)}));
  auto [k1, v1] = copy->update(encoded(400, 1), encoded(400, 1));
  // The mask for a single token is one row with an entry for each returned key, 257 in total.
  auto row = boolsOf(*windowed.firstArray());
  ASSERT_EQ(row.size(), static_cast<size_t>(k1.shape(2)));
  auto positions = positionsOf(k1);
  std::vector<int> seen;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i]) seen.push_back(positions[i]);
  }
  // Translating the visible columns into positions gives 397 to 400: the window of 4 includes the
  // new token itself and ignores the dropped front.
  EXPECT_EQ(seen, range(397, 401));
}
