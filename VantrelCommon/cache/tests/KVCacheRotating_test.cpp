/*
 * Traces how the rotating cache places positions in its storage, by writing keys that encode their
 * own position and decoding them again. Single writes fill the storage and then overwrite the
 * oldest slot behind the kept prefix. Block writes first restore time order, drop old keys and
 * append. The offset counts positions over the whole sequence, while idx is the slot just after
 * the latest write. Masks are asked for before a write and compared with the layout that the write
 * leaves behind.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// Writes one position and returns what the cache exposes afterwards. The extra argument 1 encodes
// values differently from keys, so mixing them up would show; decoding values needs the same 1.
std::pair<mx::array, mx::array> feed(RotatingKVCache& cache, int position) {
  return cache.update(encoded(position, 1), encoded(position, 1, 1));
}

std::vector<std::string> strings(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

// maxSize 8, keep 2, step 4, single tokens t0 ... t11.
TEST(KVCacheRotating, WorkedExampleOfSingleTokens) {
  RotatingKVCache cache(8, 2, 4);
  auto [k0, v0] = feed(cache, 0);
  // The first write allocates a whole step of 4 slots, but the returned view covers just the one
  // in use.
  EXPECT_EQ(cache.keys()->shape(2), 4);
  EXPECT_EQ(cache.offset(), 1);
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_EQ(positionsOf(k0), std::vector<int>{0});
  for (int t = 1; t <= 3; ++t) feed(cache, t);
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_EQ(cache.idx(), 4);
  EXPECT_EQ(cache.keys()->shape(2), 4);
  // Trimming stays possible while the offset is below the capacity: 4 + 3 = 7 is below 8, 4 + 4 =
  // 8 is not.
  EXPECT_TRUE(cache.isTrimmableAfter(3));
  EXPECT_FALSE(cache.isTrimmableAfter(4));
  auto [k4, v4] = feed(cache, 4);
  // t4 finds the 4 slots full, so storage grows by another step to 8, the capacity.
  EXPECT_EQ(cache.keys()->shape(2), 8);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_EQ(cache.idx(), 5);
  EXPECT_EQ(positionsOf(k4), range(0, 5));
  for (int t = 5; t <= 7; ++t) feed(cache, t);
  EXPECT_EQ(cache.idx(), 8);
  EXPECT_EQ(cache.offset(), 8);
  EXPECT_EQ(cache.keys()->shape(2), 8);
  // Full is not yet wrapped: idx stands at the end and no key has been overwritten.
  EXPECT_FALSE(cache.isWrapped());
  EXPECT_FALSE(cache.isTrimmable());
  auto [k8, v8] = feed(cache, 8);
  // With idx at the capacity, writing restarts at slot 2, just behind the prefix. t8 replaces t2
  // and idx becomes 3.
  EXPECT_EQ(positionsOf(k8), (std::vector<int>{0, 1, 8, 3, 4, 5, 6, 7}));
  EXPECT_EQ(cache.offset(), 9);
  EXPECT_EQ(cache.idx(), 3);
  for (int t = 9; t <= 11; ++t) feed(cache, t);
  EXPECT_EQ(positionsOf(cache.state()[0]), (std::vector<int>{0, 1, 8, 9, 10, 11, 6, 7}));
  EXPECT_EQ(positionsOf(cache.state()[1], 1), (std::vector<int>{0, 1, 8, 9, 10, 11, 6, 7}));
  // The order is keep, capacity, step, offset, idx, capacity origin and wrapped flag.
  EXPECT_EQ(cache.metaState(), strings({"2", "8", "4", "12", "6", "modelNative", "true"}));
  EXPECT_EQ(cache.debugDescription(),
            "RotatingKVCache offset: 12, maxSize: 8, keep: 2, idx: 6, wrapped: true");

  // A view of 5 is the prefix of 2 and the 3 newest keys in time order. A view of 1 still returns
  // the whole prefix.
  EXPECT_EQ(positionsOf(cache.logicalView(5)->first), (std::vector<int>{0, 1, 9, 10, 11}));
  EXPECT_EQ(positionsOf(cache.logicalView(1)->first), (std::vector<int>{0, 1}));

  // Columns are ring slots, not times. t12 will go to slot 6, so a window of 4 covers t9 to t12 in
  // slots 3 to 6; slot 2 holds t8 and slot 7 holds t7, both too old.
  auto mask = cache.makeMask(1, 4, false);
  ASSERT_TRUE(mask.isArray());
  EXPECT_EQ(boolsOf(*mask.firstArray()),
            (std::vector<bool>{false, false, false, true, true, true, true, false}));
  // A block of 3 is appended to at most 7 old keys, hence 10 columns in time order. Each row sees
  // 8 of them: row 0 has columns 0 to 7, row 2 has columns 2 to 9.
  auto several = cache.makeMask(3, std::nullopt, false);
  ASSERT_TRUE(several.isArray());
  EXPECT_EQ(several.firstArray()->shape(), (mx::Shape{3, 10}));
  EXPECT_EQ(boolsOf(*several.firstArray()), boolsOf(createCausalMask(3, 7, 8)));
  EXPECT_EQ(boolsOf(*several.firstArray()),
            (std::vector<bool>{true,  true,  true, true, true, true, true, true, false, false,
                               false, true,  true, true, true, true, true, true, true,  false,
                               false, false, true, true, true, true, true, true, true,  true}));

  // The mask row matches the keys of the next write: t12 lands at ring position 6.
  auto [k12, v12] = feed(cache, 12);
  EXPECT_EQ(positionsOf(k12), (std::vector<int>{0, 1, 8, 9, 10, 11, 12, 7}));

  RotatingKVCache again(8, 2, 4);
  for (int t = 0; t < 12; ++t) feed(again, t);
  // Trimming removes the newest keys, t9 to t11. The remaining five are put in time order, so idx
  // becomes 5 and the wrapped flag is cleared.
  EXPECT_EQ(again.trim(3), 3);
  EXPECT_EQ(positionsOf(again.state()[0]), (std::vector<int>{0, 1, 6, 7, 8}));
  EXPECT_EQ(again.offset(), 9);
  EXPECT_EQ(again.idx(), 5);
  EXPECT_FALSE(again.isWrapped());
}

TEST(KVCacheRotating, SeveralPositionsAtOnce) {
  RotatingKVCache cache(8, 2, 4);
  auto [k, v] = cache.update(encoded(0, 5), encoded(0, 5));
  // A block allocates exactly its own length, not a multiple of the step.
  EXPECT_EQ(cache.keys()->shape(2), 5);
  EXPECT_EQ(cache.idx(), 5);
  auto [k2, v2] = cache.update(encoded(5, 6), encoded(5, 6));
  // Storage may exceed the capacity after a block: the 5 old keys are within the 7 allowed beside
  // it, so all 11 are returned.
  EXPECT_EQ(positionsOf(k2), range(0, 11));
  EXPECT_EQ(cache.offset(), 11);
  auto [k3, v3] = feed(cache, 11);
  // The next single write cuts the 11 stored keys back to 8 by dropping t2 to t4, then overwrites
  // t5 in slot 2.
  EXPECT_EQ(cache.keys()->shape(2), 8);
  EXPECT_EQ(cache.idx(), 3);
  // Three positions after the prefix evicted, the new one at ring position 2.
  EXPECT_EQ(positionsOf(k3), (std::vector<int>{0, 1, 11, 6, 7, 8, 9, 10}));

  // A wrapped ring put back in time order before a block: prefix, newest old, new.
  auto [k4, v4] = cache.update(encoded(12, 2), encoded(12, 2));
  // In time order the ring holds 0, 1 and 6 to 11. One key must go to leave 7 old ones, and that
  // is t6, the oldest behind the prefix; 7 + 2 = 9 come back.
  EXPECT_EQ(positionsOf(k4), (std::vector<int>{0, 1, 7, 8, 9, 10, 11, 12, 13}));
  auto mask = RotatingKVCache(8, 2, 4).makeMask(2, std::nullopt, false);
  EXPECT_TRUE(mask.isCausal());
}

TEST(KVCacheRotating, TrimKeepsThePrefixOnceEvicted) {
  RotatingKVCache fresh(8, 2, 4);
  for (int t = 0; t < 5; ++t) feed(fresh, t);
  EXPECT_EQ(fresh.trim(10), 5);  // nothing evicted yet: the prefix may go too
  EXPECT_EQ(fresh.offset(), 0);

  RotatingKVCache evicted(8, 2, 4);
  for (int t = 0; t < 12; ++t) feed(evicted, t);
  // Of the 8 held keys the prefix of 2 is out of reach after an eviction, so at most 6 can be
  // removed.
  EXPECT_EQ(evicted.trim(100), 6);
  EXPECT_EQ(positionsOf(evicted.state()[0]), (std::vector<int>{0, 1}));
}

TEST(KVCacheRotating, CopyIsIndependent) {
  RotatingKVCache cache(8, 2, 4);
  // After 11 writes the next slot is 5 in both caches. The writes of 11 and 500 go to that same
  // slot, so shared storage would show one value in both.
  for (int t = 0; t < 11; ++t) feed(cache, t);
  auto copy = std::dynamic_pointer_cast<RotatingKVCache>(cache.copy());
  EXPECT_EQ(copy->metaState(), cache.metaState());
  EXPECT_EQ(positionsOf(copy->state()[0]), positionsOf(cache.state()[0]));
  feed(cache, 11);
  feed(*copy, 500);
  EXPECT_EQ(positionsOf(cache.state()[0]), (std::vector<int>{0, 1, 8, 9, 10, 11, 6, 7}));
  EXPECT_EQ(positionsOf(copy->state()[0]), (std::vector<int>{0, 1, 8, 9, 10, 500, 6, 7}));
}

TEST(KVCacheRotating, MetaStateForms) {
  RotatingKVCache five(8, 0, 256);
  // The 8 positions are loaded before the metadata, so their length is there when the wrapped flag
  // is inferred.
  five.setState({encoded(0, 8), encoded(0, 8)});
  five.setMetaState(strings({"2", "8", "4", "12", "6"}));
  // Five values carry no origin, and modelNative is the default.
  EXPECT_EQ(five.capacityOrigin(), RotatingKVCache::CapacityOrigin::modelNative);
  EXPECT_TRUE(five.isWrapped());  // inferred: idx below both the length and the offset
  RotatingKVCache six(8, 0, 256);
  // Six values add the origin but no wrapped flag. With idx and offset both 0, nothing counts as
  // wrapped.
  six.setMetaState(strings({"0", "8", "256", "0", "0", "requested"}));
  EXPECT_EQ(six.capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  EXPECT_FALSE(six.isWrapped());
}

TEST(KVCacheRotatingDeathTest, MetaStateErrors) {
  RotatingKVCache cache(8, 0, 256);
  // Four and eight values lie just outside the accepted range of 5 to 7.
  EXPECT_DEATH(cache.setMetaState(strings({"1", "2", "3", "4"})),
               "RotatingKVCache metaState must have 5 to 7 values");
  EXPECT_DEATH(cache.setMetaState(strings({"1", "2", "3", "4", "5", "requested", "true", "x"})),
               "RotatingKVCache metaState must have 5 to 7 values");
  // "None" gets its own message, apart from text that merely fails to parse as a number.
  EXPECT_DEATH(cache.setMetaState(strings({"0", "None", "4", "0", "0"})),
               "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  EXPECT_DEATH(cache.setMetaState(strings({"0", "x", "4", "0", "0"})),
               "Failed to convert maxCacheSize 'x' to integer");
  // A number with a fraction is rejected, not cut down to 4.
  EXPECT_DEATH(cache.setMetaState(strings({"0", "8", "4.5", "0", "0"})),
               "Failed to convert metaState values to integers");
  EXPECT_DEATH(cache.setMetaState(strings({"0", "8", "4", "0", "0", "native"})),
               "Invalid RotatingKVCache capacity origin 'native'");
  EXPECT_DEATH(cache.setMetaState(strings({"0", "8", "4", "0", "0", "requested", "yes"})),
               "Invalid RotatingKVCache wrapped flag 'yes'");
  EXPECT_DEATH(cache.setState({encoded(0, 1)}), "RotatingKVCache state must have exactly 2 arrays");
}

TEST(KVCacheRotating, SizeOneHoldsTheNewestPosition) {
  // With one slot and no prefix, each write returns to slot 0 and replaces the previous key.
  RotatingKVCache cache(1, 0, 256);
  for (int t = 0; t < 5; ++t) {
    auto [k, v] = feed(cache, t);
    EXPECT_EQ(positionsOf(k), std::vector<int>{t});
  }
}

TEST(KVCacheRotating, ToQuantizedAlwaysThrows) {
  RotatingKVCache cache(8, 0, 256);
  // A try block allows the message to be compared in full, and FAIL() catches a call that returns
  // normally. Unlike the metadata errors, this one can be caught by the caller.
  try {
    cache.toQuantized(64, 4);
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(e.what(),
                 "RotatingKVCache quantization is not implemented because its temporal ordering "
                 "requires dedicated handling.");
  }
}

// A one-position mask over the ring must select exactly the window's newest keys that the
// write returns, also behind a preserved prefix and right after a wrap.
TEST(KVCacheRotating, WindowedDecodeMaskMatchesTheRing) {
  for (int keep : {0, 2}) {
    RotatingKVCache cache(8, keep, 4);
    const int window = 4;
    // Thirty writes send a ring of 8 through several wraps for both prefix sizes.
    for (int t = 0; t < 30; ++t) {
      // The mask has to come before the write: it predicts the slot that t will take.
      auto mask = cache.makeMask(1, window, false);
      auto [k, v] = feed(cache, t);
      auto positions = positionsOf(k);
      // Leaving out the array is right just while all t + 1 positions fit in the window, so t must
      // be below 4.
      if (!mask.isArray()) {
        EXPECT_LT(t, window) << "keep " << keep << " t " << t;
        continue;
      }
      auto row = boolsOf(*mask.firstArray());
      ASSERT_EQ(row.size(), positions.size()) << "keep " << keep << " t " << t;
      std::vector<int> seen;
      for (size_t i = 0; i < row.size(); ++i) {
        if (row[i]) seen.push_back(positions[i]);
      }
      // Slots are not in time order. With keep 2 and t = 8 the open slots yield 8, 5, 6, 7, which
      // sort to the expected 5 to 8.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, range(t - window + 1, t + 1)) << "keep " << keep << " t " << t;
    }
  }
}
