/*
 * Tests a cache that first stores keys and values raw and switches to compressed codes when
 * compressed attention, or an explicit call, first needs them. Attention results are compared with
 * a reference computed from the decoded codes, so the comparison covers the attention arithmetic
 * and not the loss from quantizing. Since each attention call also appends its keys and values,
 * the history is decoded after the call. Other tests cover growth, trimming, saving, copying and
 * the conversion of plain caches, whose layers remain raw until their first compressed attention
 * call.
 */
#include "VantrelCommon/cache/TurboQuantKVCache.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <unistd.h>

#include <filesystem>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/tests/CompressedCacheTestSupport.h"
#include "VantrelCommon/cache/tests/TurboReference.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "test-support/ArrayValues.h"

using namespace VantrelCommon;
namespace mx = mlx::core;
using compressedtest::maxDifference;
using compressedtest::randomArray;
using compressedtest::tempFile;
using test_support::floatValues;

namespace {

// Returns a cache still in its raw form, or an empty one when tokens is 0. Keys use the given seed
// and values the next one, so the two differ while repeated runs produce the same data.
std::shared_ptr<TurboQuantKVCache> filled(int keyBits, int valueBits, int tokens, int dim = 64,
                                          int heads = 2, uint64_t seed = 7) {
  auto cache =
      std::make_shared<TurboQuantKVCache>(std::max(keyBits, valueBits), keyBits, valueBits, 42, 64);
  if (tokens > 0) {
    cache->update(randomArray({1, heads, tokens, dim}, seed),
                  randomArray({1, heads, tokens, dim}, seed + 1));
  }
  return cache;
}

}  // namespace

TEST(TurboQuantKVCache, RawBuffersGrowInSteps) {
  auto cache = filled(4, 4, 300);
  // Room is allocated in steps of 256, so 300 positions round up to 512. The 10 added below bring
  // the total to 310, which still fits without growing.
  EXPECT_EQ(cache->rawAllocSteps(), 512);
  EXPECT_EQ(cache->offset(), 300);
  EXPECT_FALSE(cache->isCompressed());
  cache->update(randomArray({1, 2, 10, 64}, 1), randomArray({1, 2, 10, 64}, 2));
  EXPECT_EQ(cache->rawAllocSteps(), 512);
  cache->compressRawCache();
  EXPECT_TRUE(cache->isCompressed());
  // Compression keeps the rounded allocation of 512 for the codes and releases the raw buffers, so
  // the two forms do not take memory side by side.
  EXPECT_EQ(cache->compressedAllocSteps(), 512);
  EXPECT_EQ(cache->rawAllocSteps(), 0);

  auto single = filled(4, 4, 0);
  // Filling one position at a time must not reallocate before the first 256 are used up; the
  // 257th, after the loop, moves on to 512.
  for (int i = 0; i < 256; ++i) {
    single->update(randomArray({1, 2, 1, 64}, i), randomArray({1, 2, 1, 64}, i));
    ASSERT_EQ(single->rawAllocSteps(), 256);
  }
  single->update(randomArray({1, 2, 1, 64}, 9), randomArray({1, 2, 1, 64}, 9));
  EXPECT_EQ(single->rawAllocSteps(), 512);
}

TEST(TurboQuantKVCache, MetaStateAndTrim) {
  auto cache = std::make_shared<TurboQuantKVCache>(3, 3, 3, 42, 64);
  EXPECT_TRUE(cache->state().empty());
  cache->update(randomArray({1, 2, 20, 64}, 1), randomArray({1, 2, 20, 64}, 2));
  // The strings are the offset followed by the constructor's first four arguments.
  EXPECT_EQ(cache->metaState(), (std::vector<std::string>{"20", "3", "3", "3", "42"}));
  // An unreadable offset, and below a list of four strings instead of five, are ignored without an
  // error. The offset therefore stays at 20 and does not become 5.
  cache->setMetaState({"x", "3", "3", "3", "42"});
  EXPECT_EQ(cache->offset(), 20);
  cache->setMetaState({"5", "3", "3", "3"});
  EXPECT_EQ(cache->offset(), 20);
  EXPECT_TRUE(cache->isTrimmable());
  EXPECT_EQ(cache->trim(0), 0);
  EXPECT_EQ(cache->trim(5), 5);
  EXPECT_EQ(cache->offset(), 15);
  EXPECT_EQ(cache->state()[0].shape(2), 15);
  // A request beyond the content is clamped: 15 positions remain after 20 - 5, so trimming 25
  // removes 15 and reports that number.
  EXPECT_EQ(cache->trim(25), 15);
  EXPECT_EQ(cache->offset(), 0);
  EXPECT_TRUE(cache->state().empty());
  // Trimming to nothing also gives up the buffers, instead of keeping the allocation for later
  // updates.
  EXPECT_EQ(cache->memoryBytes(), 0);
  // Without a key width of its own the cache uses the general width, the first argument, so keys
  // get 4 bits while values get 2.
  EXPECT_EQ(std::make_shared<TurboQuantKVCache>(4, std::nullopt, 2, 42, 64)->keyBits(), 4);
}

// Every key mode, every path of compressed attention, against decoding the stored codes.
TEST(TurboQuantKVCache, CompressedAttentionMatchesTheDecodedReference) {
  struct Mode {
    int keyBits, valueBits, dim;
  };
  for (const Mode& mode : {Mode{4, 4, 64}, Mode{4, 2, 128}, Mode{3, 3, 96}, Mode{0, 4, 64},
                           Mode{8, 4, 64}, Mode{8, 2, 96}, Mode{2, 2, 64}}) {
    const std::string what = std::to_string(mode.keyBits) + "/" + std::to_string(mode.valueBits) +
                             " at " + std::to_string(mode.dim);
    auto cache = filled(mode.keyBits, mode.valueBits, 300, mode.dim, 2, 11);
    const float scale = 1.0f / std::sqrt(static_cast<float>(mode.dim));
    // Advances with each check and shifts the seeds, so successive steps append different data.
    int step = 0;
    auto check = [&](int l, const AttentionMaskMode& mask, const std::string& path) {
      // Eight query heads meet two key/value heads, so four query heads share each stored head.
      mx::array q = randomArray({1, 8, l, mode.dim}, 100 + step, 2.0f);
      mx::array k = randomArray({1, 2, l, mode.dim}, 200 + step);
      mx::array v = randomArray({1, 2, l, mode.dim}, 300 + step);
      ++step;
      // Must run before the decoding below: the call appends k and v, and the reference needs a
      // history that already contains them.
      mx::array out = cache->compressedAttention(q, k, v, scale, mask);
      auto [keys, values] = turbotest::decodedHistory(*cache, mode.dim);
      EXPECT_LT(maxDifference(out, turbotest::referenceAttention(q, keys, values, scale, mask)),
                2e-5f)
          << what << ", " << path;
    };
    // The 300 raw positions are compressed during this call and the new one is added, which gives
    // the 301 checked below.
    check(1, AttentionMaskMode::none(), "first decode step compresses");
    EXPECT_TRUE(cache->isCompressed()) << what;
    EXPECT_EQ(cache->offset(), 301);
    check(1, AttentionMaskMode::causal(), "decode, causal");
    check(4, AttentionMaskMode::causal(), "causal chunk");
    check(4, AttentionMaskMode::none(), "unmasked chunk");
    // The mask must span the positions as they will be after the call, hence offset + 3. The
    // checks so far appended 1, 1, 4 and 4, so the offset is 310 and the mask is 313 wide.
    mx::array allowed = mx::less(
        mx::random::uniform({1, 1, 3, cache->offset() + 3}, mx::random::key(5)), mx::array(0.7f));
    check(3, AttentionMaskMode::array(allowed), "boolean mask");
    // Built after the previous check because that one moved the offset on by 3, making this mask
    // 316 wide. Its values lie between -4 and 0 and are added to the scores, and its two
    // dimensions broadcast over batch and heads.
    mx::array additive = mx::multiply(
        mx::random::uniform({3, cache->offset() + 3}, mx::random::key(6)), mx::array(-4.0f));
    check(3, AttentionMaskMode::arrays({additive}), "additive mask in a list");
    check(2, AttentionMaskMode::arrays({}), "empty list");
  }
}

TEST(TurboQuantKVCache, HalfPrecisionQueriesAndCalibratedKeys) {
  // Keys stretched along some rotated directions get a calibration scale at compression.
  const int dim = 64;
  // Uses the same width, 4, and seed, 42, as the cache below, so this rotation matches the one the
  // cache applies.
  auto codec = sharedMSECodec(dim, 4, 42);
  // Eight directions are stretched by 12 and 56 are left alone, filling the 64 dimensions.
  mx::array stretch = mx::concatenate({mx::full({8}, 12.0f), mx::ones({56})});
  mx::array keys =
      mx::matmul(mx::multiply(randomArray({1, 2, 64, dim}, 3), stretch), codec->rotation);
  auto cache = std::make_shared<TurboQuantKVCache>(4, 4, 4, 42, 64);
  cache->update(mx::astype(keys, mx::bfloat16),
                mx::astype(randomArray({1, 2, 64, dim}, 4), mx::bfloat16));
  mx::array q = randomArray({1, 4, 1, dim}, 5, 1.0f, mx::bfloat16);
  mx::array k = randomArray({1, 2, 1, dim}, 6, 1.0f, mx::bfloat16);
  mx::array out = cache->compressedAttention(q, k, k, 0.125f, AttentionMaskMode::none());
  ASSERT_TRUE(cache->keyCalibScale());
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  auto [rk, rv] = turbotest::decodedHistory(*cache, dim);
  // The tolerance is far wider than in the float32 comparison, because bfloat16 keeps just 8
  // significant bits.
  EXPECT_LT(maxDifference(
                out, turbotest::referenceAttention(q, rk, rv, 0.125f, AttentionMaskMode::none())),
            2e-2f);

  // The one-axis scale is saved whole and restored with the codes.
  auto state = cache->state();
  // The fifth array is the calibration scale. The ASSERT keeps state[4] below from reading past
  // the end.
  ASSERT_EQ(state.size(), 5u);
  EXPECT_EQ(state[4].shape(), (mx::Shape{dim}));
  const auto file = tempFile("calibrated.safetensors");
  savePromptCache(file, {cache});
  auto restored = std::dynamic_pointer_cast<TurboQuantKVCache>(loadPromptCache(file).first[0]);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->isCompressed());
  // 64 positions from the update plus the one appended by the attention call.
  EXPECT_EQ(restored->offset(), 65);
  mx::array q2 = randomArray({1, 4, 1, dim}, 8);
  mx::array k2 = randomArray({1, 2, 1, dim}, 9, 1.0f, mx::bfloat16);
  // Has to be taken before the next attention call, which appends to the original; taken later, it
  // would start from 66 positions.
  auto copy = cache->copy();
  mx::array a = cache->compressedAttention(q2, k2, k2, 0.125f, AttentionMaskMode::none());
  mx::array b = restored->compressedAttention(q2, k2, k2, 0.125f, AttentionMaskMode::none());
  // The same query on the original and the restored cache must agree closely, which would fail if
  // the calibration scale were lost in the file.
  EXPECT_LT(maxDifference(a, b), 1e-6f);
  // The copy keeps its own history: appending to the original did not reach it.
  EXPECT_EQ(copy->offset(), 65);
  EXPECT_EQ(cache->offset(), 66);
  auto copied = std::static_pointer_cast<TurboQuantKVCache>(copy);
  mx::array c = copied->compressedAttention(q2, k2, k2, 0.125f, AttentionMaskMode::none());
  EXPECT_LT(maxDifference(a, c), 1e-6f);
}

TEST(TurboQuantKVCache, AnEmptyCacheMeetingCompressedAttentionStaysCompressed) {
  // The first positions arrive through compressed attention: the cache is compressed from then
  // on, so the next multi-position chunk is appended compressed too, not written raw.
  auto cache = std::make_shared<TurboQuantKVCache>(4, 4, 4, 42, 64);
  mx::array q = randomArray({1, 4, 1, 64}, 1);
  mx::array k = randomArray({1, 2, 1, 64}, 2);
  attentionWithCacheUpdate(q, k, k, cache.get(), 0.125f, AttentionMaskMode::none());
  EXPECT_TRUE(cache->isCompressed());
  mx::array q3 = randomArray({1, 4, 3, 64}, 3);
  mx::array k3 = randomArray({1, 2, 3, 64}, 4);
  mx::array out =
      attentionWithCacheUpdate(q3, k3, k3, cache.get(), 0.125f, AttentionMaskMode::causal());
  EXPECT_EQ(cache->offset(), 4);
  // Zero raw steps proves the three-position chunk went straight to codes, and the offset of 4 is
  // 1 + 3.
  EXPECT_EQ(cache->rawAllocSteps(), 0);
  auto [keys, values] = turbotest::decodedHistory(*cache, 64);
  EXPECT_LT(maxDifference(out, turbotest::referenceAttention(q3, keys, values, 0.125f,
                                                             AttentionMaskMode::causal())),
            2e-5f);
}

TEST(TurboQuantKVCache, StorageCopiesEveryLayer) {
  KVCacheList caches = {filled(4, 4, 10), filled(0, 4, 10)};
  // Moves the first layer to 11 positions before the storage is built, so the copy's offset cannot
  // be confused with the initial 10.
  caches[0]->update(randomArray({1, 2, 1, 64}, 3), randomArray({1, 2, 1, 64}, 4));
  KVCacheStorage storage(caches);
  auto copy = storage.copy();
  ASSERT_EQ(copy->cache().size(), 2u);
  EXPECT_NE(copy->cache()[0], caches[0]);
  EXPECT_EQ(copy->cache()[0]->offset(), 11);
  // Trimming the original must leave the copy at 11, which shows that the copied layer keeps its
  // own position count.
  caches[0]->trim(5);
  EXPECT_EQ(copy->cache()[0]->offset(), 11);
}

TEST(TurboQuantConversion, ConvertsGrowingLayersPastTheStart) {
  // Takes separate key and value widths so that layers with unequal ones can be built; an offset
  // of 0 would leave the cache empty.
  auto growing = [](int offset, int keyDim, int valueDim) {
    auto cache = std::make_shared<KVCacheSimple>();
    if (offset > 0) {
      cache->update(randomArray({1, 2, offset, keyDim}, 1),
                    randomArray({1, 2, offset, valueDim}, 2));
    }
    return cache;
  };
  // turbo8v4 protects nothing; 96/96 takes group 32; 80 fits no group; latent widths stay.
  KVCacheList cache = {growing(5, 96, 96), growing(5, 80, 80), growing(5, 192, 128),
                       growing(2, 64, 64)};
  // The result is false while a layer still waits: the fourth has offset 2, which does not exceed
  // the start of 2.
  EXPECT_FALSE(maybeTurboQuantizeKVCache(cache, 8, 4, 2));
  auto first = std::dynamic_pointer_cast<TurboQuantKVCache>(cache[0]);
  ASSERT_TRUE(first);
  // 96 is 3 * 32 but no multiple of 64, so the smaller group is chosen; 80 is a multiple of
  // neither and stays plain.
  EXPECT_EQ(first->keyGroupSize(), 32);
  EXPECT_EQ(first->offset(), 5);
  EXPECT_FALSE(first->isCompressed());
  EXPECT_EQ(first->metaState(), (std::vector<std::string>{"5", "8", "8", "4", "42"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[2]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[3]));

  // Unequal widths under codebook keys: kept plain and reported as an unsupported shape.
  KVCacheList latent = {growing(5, 192, 128)};
  // Returns true although the layer was not converted: a shape that cannot be converted does not
  // count as waiting, so the caller need not try again.
  EXPECT_TRUE(maybeTurboQuantizeKVCache(latent, 4, 4, 0));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(latent[0]));
  KVCacheConfiguration configuration{
      std::nullopt,
      KVCacheConfiguration::Strategy::turboQuant(TurboQuantKVCacheConfiguration(
          TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(4).value(),
          TurboQuantKVCacheConfiguration::ValuePrecision::fromLegacyBitWidth(4).value(), 0))};
  // The status tells a skipped layer from one still waiting, which the boolean result above does
  // not explain.
  auto status = kvCacheLayerStatuses(latent, configuration);
  EXPECT_EQ(status[0].state, KVCacheLayerStatus::State::skipped);
  EXPECT_EQ(status[0].reason, KVCacheLayerStatus::Reason::unsupportedShape);

  // A composite's growing child is converted in place; the list object stays.
  auto list =
      std::make_shared<CacheList>(KVCacheList{growing(5, 64, 64), std::make_shared<MambaCache>()});
  KVCacheList nested = {list};
  EXPECT_TRUE(maybeTurboQuantizeKVCache(nested, 4, 4, 1));
  // Comparing pointers shows that the list was changed from within, so other holders of it see the
  // converted child too. The MambaCache beside it is left as it was.
  EXPECT_EQ(nested[0], list);
  EXPECT_TRUE(std::dynamic_pointer_cast<TurboQuantKVCache>(list->caches()[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(list->caches()[1]));
}

TEST(TurboQuantConversion, ValidatedApplicationCountsAndReports) {
  KVCacheList cache;
  for (int i = 0; i < 4; ++i) {
    auto layer = std::make_shared<KVCacheSimple>();
    layer->update(randomArray({1, 2, 10, 64}, i), randomArray({1, 2, 10, 64}, i + 10));
    cache.push_back(layer);
  }
  using Key = TurboQuantKVCacheConfiguration::KeyPrecision;
  using Value = TurboQuantKVCacheConfiguration::ValuePrecision;
  KVCacheConfiguration configuration{
      std::nullopt,
      KVCacheConfiguration::Strategy::turboQuant(TurboQuantKVCacheConfiguration(
          Key::fromLegacyBitWidth(0).value(), Value::fromLegacyBitWidth(4).value(), 0))};
  // Terminal means no layer is left to convert; it does not mean compressed, as the pending count
  // of 4 below shows.
  auto applied = applyKVCacheConfigurationValidated(cache, configuration);
  EXPECT_TRUE(applied.isTerminal);
  EXPECT_EQ(applied.result.convertedLayerCount, 4);
  EXPECT_EQ(applied.result.alreadyCompatibleLayerCount, 0);
  // Converted but still raw until the first decoding step.
  EXPECT_EQ(applied.result.pendingLayerCount, 4);
  // The conversion replaced the pointers in cache, so the layer has to be fetched from there
  // again.
  auto turbo = std::static_pointer_cast<TurboQuantKVCache>(cache[1]);
  turbo->compressedAttention(randomArray({1, 4, 1, 64}, 1), randomArray({1, 2, 1, 64}, 2),
                             randomArray({1, 2, 1, 64}, 3), 0.125f, AttentionMaskMode::none());
  // Applying the same configuration twice must convert nothing more: the four layers now count as
  // compatible, and 4 - 1 = 3 are pending because layer 1 has been compressed.
  auto again = applyKVCacheConfigurationValidated(cache, configuration);
  EXPECT_EQ(again.result.convertedLayerCount, 0);
  EXPECT_EQ(again.result.alreadyCompatibleLayerCount, 4);
  EXPECT_EQ(again.result.pendingLayerCount, 3);
  EXPECT_EQ(kvCacheLayerStatuses(cache, configuration)[1].state, KVCacheLayerStatus::State::active);
}
