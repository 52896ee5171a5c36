/*
 * Exercises the object that holds a model's layer caches together with one count of processed
 * tokens. A round opens with beginRound, positions are staged through the caches it hands out, and
 * commit or rollback settles how many stay; rewindLastRound can afterwards take back some of
 * those. Trimming, copying or opening another round has to wait until the open one is settled. The
 * last tests let a compression plan replace layers once enough positions have accumulated.
 */
#include "VantrelCommon/cache/KVCacheStorage.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// With offset 0 the cache is left without arrays instead of being given a zero-length update.
std::shared_ptr<KVCacheSimple> growingAt(int offset, int layer = 0) {
  auto cache = std::make_shared<KVCacheSimple>();
  if (offset > 0) cache->update(encoded(0, offset, layer), encoded(0, offset, layer));
  return cache;
}

// Fills the ring one position at a time, as decoding does, so it wraps once offset passes maxSize.
// The second constructor argument, 0, means no prefix is preserved.
std::shared_ptr<RotatingKVCache> rotatingAt(int offset, int maxSize) {
  auto cache = std::make_shared<RotatingKVCache>(maxSize, 0, 256);
  for (int t = 0; t < offset; ++t) cache->update(encoded(t, 1), encoded(t, 1));
  return cache;
}

// Plays the model's part in a round by appending the same positions to each layer. It writes
// through round.caches, and the storage learns how many to keep only at commit or rollback.
void stage(KVCacheRound& round, int start, int count) {
  for (auto& cache : round.caches) cache->update(encoded(start, count), encoded(start, count));
}

}  // namespace

TEST(KVCacheStorage, InferredProcessedCountAndBasics) {
  auto mamba = std::make_shared<MambaCache>();
  // The state-space layer has processed nothing yet, but it does not pull the inferred count below
  // the 12 of the other layers. Alone in a list, its own offset is used.
  KVCacheStorage storage({growingAt(12), growingAt(12), mamba});
  EXPECT_EQ(storage.processedTokenCount(), 12);
  mamba->setOffset(3);
  EXPECT_EQ(KVCacheStorage({mamba}).processedTokenCount(), 3);
  EXPECT_EQ(KVCacheStorage({}).processedTokenCount(), 0);

  KVCacheStorage disabled({growingAt(4)});
  // One apply settles a storage built without a plan, and prepareForIteration clears that mark so
  // the next run is examined again.
  disabled.plan().apply(disabled);
  EXPECT_TRUE(disabled.isApplicationTerminal());
  disabled.prepareForIteration(disabled.plan());
  EXPECT_FALSE(disabled.isApplicationTerminal());

  KVCacheStorage mixed({growingAt(10), std::make_shared<MambaCache>()});
  // Trimming is all or nothing: the state-space layer cannot give positions back, so the growing
  // layer keeps its 10 as well.
  EXPECT_EQ(mixed.trim(5), 0);
  EXPECT_EQ(mixed.processedTokenCount(), 10);
}

TEST(KVCacheStorage, EmittedLengthsAlignmentAndCopy) {
  // The caches are empty, so 1000 comes from the third argument, the processed count. Layer 0
  // reports min(1000, 256) = 256 because its ring holds no more; the growing layer and an index
  // without a layer report the full count.
  KVCacheStorage storage({rotatingAt(0, 256), growingAt(0)}, KVCachePlan::disabled(), 1000);
  EXPECT_EQ(storage.emittedLength(0), 256);
  EXPECT_EQ(storage.emittedLength(1), 1000);
  EXPECT_EQ(storage.emittedLength(-1), 1000);
  // Both offsets are 0 here, so equal offsets alone do not make the layers count as aligned.
  EXPECT_FALSE(storage.nativeAttentionOffsetsAreAligned());

  KVCacheStorage source({growingAt(10), growingAt(10)});
  EXPECT_TRUE(source.nativeAttentionOffsetsAreAligned());
  auto copy = source.copy();
  // The copy has caches and a count of its own: trimming it to 6 must leave the source at 10.
  EXPECT_EQ(copy->trim(4), 4);
  EXPECT_EQ(source.cache()[0]->offset(), 10);
  EXPECT_EQ(copy->cache()[0]->offset(), 6);
  EXPECT_EQ(copy->processedTokenCount(), 6);
}

TEST(KVCacheStorage, RoundsOnGrowingCaches) {
  KVCacheStorage storage({growingAt(100), growingAt(100), growingAt(100)});
  auto round = storage.beginRound(4);
  ASSERT_TRUE(round);
  stage(*round, 100, 4);
  auto commit = storage.commit(round, 2);
  // The fields are retained count, discarded count and emitted length per layer. Of 4 staged
  // positions 2 stay, so each layer goes from 100 to 102.
  EXPECT_EQ(commit, (KVCacheRoundCommit{2, 2, {102, 102, 102}}));
  EXPECT_EQ(storage.processedTokenCount(), 102);
  for (const auto& c : storage.cache()) EXPECT_EQ(c->offset(), 102);
  EXPECT_EQ(storage.rewindLastRound(1), 1);
  for (const auto& c : storage.cache()) EXPECT_EQ(c->offset(), 101);

  auto again = storage.beginRound(3);
  stage(*again, 101, 3);
  // A rollback is reported like a commit that retains 0: all 3 staged positions are discarded and
  // the layers are back at 101.
  EXPECT_EQ(storage.rollback(again), (KVCacheRoundCommit{0, 3, {101, 101, 101}}));
  for (const auto& c : storage.cache()) EXPECT_EQ(c->offset(), 101);
}

// Without a restore point a rewind must stay inside the last round: older positions are kept.
TEST(KVCacheStorage, RewindNeverReachesBehindTheLastRound) {
  KVCacheStorage storage({growingAt(50), growingAt(50)});
  auto round = storage.beginRound(4);
  stage(*round, 50, 4);
  storage.commit(round, 2);
  // Ten are requested, but the round retained 2, so the rewind stops at 50. Those 2 are then used
  // up, and the next rewind finds nothing.
  EXPECT_EQ(storage.rewindLastRound(10), 2);
  for (const auto& c : storage.cache()) EXPECT_EQ(c->offset(), 50);
  EXPECT_EQ(storage.rewindLastRound(5), 0);
  EXPECT_EQ(storage.processedTokenCount(), 50);

  // A rolled-back round is recorded too: nothing of it is left to take back.
  auto rolled = storage.beginRound(3);
  stage(*rolled, 50, 3);
  storage.rollback(rolled);
  EXPECT_EQ(storage.rewindLastRound(4), 0);
  for (const auto& c : storage.cache()) EXPECT_EQ(c->offset(), 50);
}

// Once the last round is forgotten (here by processed tokens, as a plan conversion also does),
// the rewind is the plain trim the multi-token-prediction finalization relies on.
TEST(KVCacheStorage, RewindWithoutRecordedRoundTrims) {
  KVCacheStorage storage({growingAt(50), growingAt(50)});
  auto next = storage.beginRound(2);
  stage(*next, 50, 2);
  storage.commit(next, 2);
  // Zero tokens leave the count at 52, so forgetting the round is the only effect that matters
  // here.
  storage.commitProcessedTokens(0);
  EXPECT_EQ(storage.rewindLastRound(1), 1);
  for (const auto& c : storage.cache()) EXPECT_EQ(c->offset(), 51);
  EXPECT_EQ(storage.processedTokenCount(), 51);
  EXPECT_EQ(storage.rewindLastRound(0), 0);

  // A storage that never had a round behaves the same way: 3 of its 10 positions are trimmed.
  KVCacheStorage fresh({growingAt(10), growingAt(10)});
  EXPECT_EQ(fresh.rewindLastRound(3), 3);
  EXPECT_EQ(fresh.processedTokenCount(), 7);
}

TEST(KVCacheStorage, RewindLastRoundAfterRestorePointCapsAtTheRound) {
  // 62 positions plus 4 staged ones exceed the ring's 64, so the round can overwrite old entries,
  // and taking it back needs their former content, not just a smaller offset.
  auto rotating = rotatingAt(62, 64);
  KVCacheStorage storage({rotating});
  auto round = storage.beginRound(4);
  stage(*round, 62, 4);
  storage.commit(round, 3);
  EXPECT_EQ(storage.rewindLastRound(10), 3);
  EXPECT_EQ(rotating->offset(), 62);
  EXPECT_EQ(storage.processedTokenCount(), 62);
  auto [k, v] = rotating->update(encoded(62, 1), encoded(62, 1));
  auto positions = positionsOf(k);
  // A ring may return its positions out of time order, so they are sorted first. Position 0 has to
  // be present again, although 65 positions had been committed to a ring of 64.
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, range(0, 63));
}

TEST(KVCacheStorage, RotatingRoundWithRestorePoint) {
  auto rotating = rotatingAt(62, 64);
  KVCacheStorage storage({rotating});
  auto round = storage.beginRound(4);
  ASSERT_TRUE(round);
  stage(*round, 62, 4);
  auto commit = storage.commit(round, 3);
  // The emitted length stops at the ring size, min(65, 64) = 64, while the offset goes on counting
  // to 65.
  EXPECT_EQ(commit.emittedLengths, std::vector<int>{64});
  EXPECT_EQ(rotating->offset(), 65);
  // A partial rewind has to keep the round's first position: 62 from before plus 1 of the 3
  // retained gives 63, and the next update must see 0 to 63 without a gap.
  EXPECT_EQ(storage.rewindLastRound(2), 2);
  EXPECT_EQ(rotating->offset(), 63);
  EXPECT_EQ(storage.processedTokenCount(), 63);
  auto [k, v] = rotating->update(encoded(63, 1), encoded(63, 1));
  auto positions = positionsOf(k);
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, range(0, 64));

  // Far from the ring's end nothing is overwritten (10 + 4 is below 64), and the arithmetic is the
  // same: 13 - 2 = 11.
  auto far = rotatingAt(10, 64);
  KVCacheStorage farStorage({far});
  auto farRound = farStorage.beginRound(4);
  stage(*farRound, 10, 4);
  farStorage.commit(farRound, 3);
  EXPECT_EQ(farStorage.rewindLastRound(2), 2);
  EXPECT_EQ(far->offset(), 11);
}

TEST(KVCacheStorage, RoundsRefusedByCompositeAndStateSpaceLeaves) {
  // The composite is refused even though its single child is a growing cache, which would be
  // accepted by itself. A refusal is a null round and leaves none open.
  KVCacheStorage composite({std::make_shared<CacheList>(KVCacheList{growingAt(3)})});
  EXPECT_FALSE(composite.beginRound(2));
  KVCacheStorage mamba({growingAt(3), std::make_shared<MambaCache>()});
  EXPECT_FALSE(mamba.beginRound(2));
  EXPECT_FALSE(mamba.roundIsOpen());
}

TEST(KVCacheStorageDeathTest, BrokenContractsStop) {
  KVCacheStorage storage({growingAt(5)});
  // EXPECT_DEATH runs its statement in a child process, so the storage here is unchanged between
  // the checks.
  EXPECT_DEATH(storage.commitProcessedTokens(-1), "negative");
  EXPECT_DEATH(storage.trim(-1), "negative");
  auto round = storage.beginRound(2);
  EXPECT_DEATH(storage.trim(1), "round is open");
  EXPECT_DEATH(storage.beginRound(2), "round is open");
  // Nothing has been staged, so retaining 1 asks for more than the round contains.
  EXPECT_DEATH(storage.commit(round, 1), "retained count");
  EXPECT_DEATH(storage.copy(), "round is open");
}

TEST(KVCacheStorage, AppliesItsPlanAsPositionsAccumulate) {
  // The last argument, 3, is the number of positions the layer must reach before it is converted:
  // with 2 it stays pending, with 4 it is quantized.
  KVCacheConfiguration affine{
      std::nullopt, KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(4, 64, 3))};
  KVCachePlan plan(affine);
  auto small = std::make_shared<KVCacheSimple>();
  small->update(encoded(0, 2, 0, 1, 2, 64), encoded(0, 2, 0, 1, 2, 64));
  KVCacheStorage storage({small}, plan);
  storage.prepareForIteration(plan);
  auto result = plan.applyAndValidate(storage);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pendingLayerCount, 1);
  EXPECT_FALSE(storage.isApplicationTerminal());
  storage.cache()[0]->update(encoded(2, 2, 0, 1, 2, 64), encoded(2, 2, 0, 1, 2, 64));
  // The storage does not see positions written directly to a cache, so they have to be reported: 2
  // + 2 = 4, the count in the report below.
  storage.commitProcessedTokens(2);
  plan.apply(storage);
  EXPECT_TRUE(storage.isApplicationTerminal());
  // The list entry itself is replaced, so the pointer small no longer refers to the live layer.
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(storage.cache()[0]));
  auto report = plan.report(storage);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->compressedLayerCount(), 1);
  EXPECT_EQ(report->processedTokenCount, 4);
  // Once the plan has been carried out there is no further result to return.
  EXPECT_FALSE(plan.applyAndValidate(storage));
}

TEST(KVCacheStorage, LegacyQuantizationEntry) {
  auto growing = std::make_shared<KVCacheSimple>();
  growing->update(encoded(0, 10, 0, 1, 2, 64), encoded(0, 10, 0, 1, 2, 64));
  KVCacheList cache = {growing};
  // The scheme name decides the group size: 32 is passed, but affine4 gives 64. The new cache
  // replaces the entry in the caller's list.
  maybeQuantizeKVCache(cache, std::nullopt, 32, 0, std::string("affine4"));
  auto quantized = std::dynamic_pointer_cast<QuantizedKVCache>(cache[0]);
  ASSERT_TRUE(quantized);
  EXPECT_EQ(quantized->groupSize(), 64);
  for (auto scheme : {std::optional<std::string>("nope"), std::optional<std::string>()}) {
    KVCacheList untouched = {growingAt(10)};
    // Two requests that must change nothing: an unknown scheme name without a bit count, and 7
    // bits without a scheme.
    maybeQuantizeKVCache(untouched, scheme ? std::nullopt : std::optional<int>(7), 64, 0, scheme);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(untouched[0]));
  }
}
