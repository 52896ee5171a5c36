/*
 * Checks a key/value cache that quantizes its history in tiles of a fixed size while the newest
 * positions stay unquantized in a tail. Tiles wait as pending until a group of four can be merged
 * into a slab, and the tests follow appends and trims through these three stores by their counts.
 * Attention on the packed data is compared with plain softmax over the dequantized history, so
 * quantization loss is on both sides and only the attention arithmetic is tested. Later tests call
 * the tile functions directly, then cover element types, saving, copying and restoring. Inputs are
 * seeded, so the same shape and seed give the same data again.
 */
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "VantrelCommon/cache/KVCacheQuantization.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/tests/CompressedCacheTestSupport.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "test-support/ArrayValues.h"

using namespace VantrelCommon;
namespace mx = mlx::core;
using compressedtest::maxDifference;
using compressedtest::randomArray;
using compressedtest::tempFile;
using test_support::floatValues;

namespace {

// Tiles in each slab, in slab order. Pending tiles are not included, so the sum can be lower than
// tileCount().
std::vector<int> slabCounts(const VarianceNormalizedKVCache& cache) {
  std::vector<int> counts;
  for (const auto& slab : cache.tileSlabs()) counts.push_back(slab.count);
  return counts;
}

// Softmax attention over what the cache holds (its tiles dequantized): what its own attention
// computes on the packed tiles.
mx::array attentionOverStored(const VarianceNormalizedKVCache& cache, const mx::array& queries,
                              float scale, const AttentionMaskMode& mask) {
  // The optional is dereferenced unchecked, so the cache must hold at least one position.
  auto [keys, values] = *cache.dequantizedKeysValues();
  // Each KV head is repeated for the query heads that share it: 8 query heads on 2 KV heads give r
  // = 4. The query head count must be a multiple of the KV head count, as the division truncates.
  const int r = queries.shape(1) / keys.shape(1);
  mx::array k = mx::astype(mx::repeat(keys, r, 1), mx::float32);
  mx::array v = mx::astype(mx::repeat(values, r, 1), mx::float32);
  mx::array s = mx::multiply(mx::matmul(mx::astype(queries, mx::float32), mx::swapaxes(k, -1, -2)),
                             mx::array(scale));
  // Only the causal mask is applied here; a mask given as an array would be ignored.
  if (mask.isCausal()) {
    const int l = queries.shape(2), t = keys.shape(2);
    // Row i may see the columns up to t - l + i. With l = 3 and t = 204 the first query sees
    // columns 0 to 201, its own position included, and the last sees all 204. A score of -1e30
    // ends as a zero weight after the softmax.
    s = mx::where(mx::tri(l, t, t - l, mx::bool_), s, mx::array(-1e30f));
  }
  return mx::matmul(mx::softmax(s, -1, true), v);
}

}  // namespace

TEST(VarianceNormalizedKVCache, TilesPendingSlabsAndTail) {
  VarianceNormalizedKVCache cache(128, 4, 2, 2);
  // Before the first append the offset, tile count and tail length are 0 and both element types
  // are none.
  EXPECT_EQ(cache.metaState(),
            (std::vector<std::string>{"128", "0", "4", "2", "2", "0", "0", "1", "none", "none"}));
  // 100 positions do not fill a tile of 128, so all of them stay in the tail.
  cache.append(randomArray({1, 1, 100, 32}, 1), randomArray({1, 1, 100, 32}, 2));
  EXPECT_EQ(cache.tileCount(), 0);
  // 300 positions in total: two tiles take 256 and the tail keeps 44. Two tiles are short of the
  // four that a slab needs here, so they stay pending.
  cache.append(randomArray({1, 1, 200, 32}, 3), randomArray({1, 1, 200, 32}, 4));
  EXPECT_EQ(cache.tileCount(), 2);
  EXPECT_EQ(cache.pendingTiles().size(), 2u);
  EXPECT_EQ(cache.tailKeys()->shape(2), 44);
  EXPECT_EQ(cache.offset(), 300);
  // 540 positions make four tiles with 28 left over. The fourth tile completes the group, and the
  // pending tiles move into one slab.
  cache.append(randomArray({1, 1, 240, 32}, 5), randomArray({1, 1, 240, 32}, 6));
  EXPECT_EQ(slabCounts(cache), std::vector<int>{4});
  EXPECT_TRUE(cache.pendingTiles().empty());

  // One append of 5000: 32 tiles (8 slabs of 4 merged at once), then 7 (a slab and 3 pending).
  VarianceNormalizedKVCache big(128, 4, 2, 1);
  big.append(randomArray({1, 1, 5000, 32}, 7), randomArray({1, 1, 5000, 32}, 8));
  EXPECT_EQ(slabCounts(big), (std::vector<int>{32, 4}));
  EXPECT_EQ(big.pendingTiles().size(), 3u);
  // 39 tiles of 128 cover 4992 positions, which leaves 8 of the 5000. In the meta state, index 5
  // is the tile count, 6 the tail length and 8 an element type.
  EXPECT_EQ(big.tailKeys()->shape(2), 8);
  EXPECT_EQ(big.tileCount(), 39);
  EXPECT_EQ(big.metaState()[5], "39");
  EXPECT_EQ(big.metaState()[6], "8");
  EXPECT_EQ(big.metaState()[8], "float32");
  EXPECT_EQ(big.debugDescription(),
            "VarianceNormalizedKVCache offset: 5000, tileSize: 128, keyBits: 4, valueBits: 2, "
            "tiles: 39, slabs: 2, pending: 3, tail: [1, 1, 8, 32]");
}

TEST(VarianceNormalizedKVCache, TrimmingAndTrimmability) {
  VarianceNormalizedKVCache cache(128, 4, 4, 2);
  cache.append(randomArray({1, 1, 120, 32}, 1), randomArray({1, 1, 120, 32}, 2));
  // Seven more positions make 127, still all in the tail; an eighth would complete a tile of 128.
  // A negative count is refused.
  EXPECT_TRUE(cache.isTrimmableAfter(7));
  EXPECT_FALSE(cache.isTrimmableAfter(8));
  EXPECT_FALSE(cache.isTrimmableAfter(-1));

  // Ten positions off four whole tiles: three tiles stay, the fourth's first 118 become the tail.
  VarianceNormalizedKVCache tiles(32, 4, 4, 2);
  tiles.append(randomArray({1, 1, 128, 32}, 3), randomArray({1, 1, 128, 32}, 4));
  ASSERT_EQ(slabCounts(tiles), std::vector<int>{4});
  // Taken before the trim, because the slab it decodes is split up by it.
  auto before = *tiles.dequantizedKeysValues();
  // The return value is the number of positions removed. 118 is 3 * 32 + 22, so three tiles go
  // back to pending and the fourth is decoded into a tail of 22.
  EXPECT_EQ(tiles.trim(10), 10);
  EXPECT_EQ(tiles.offset(), 118);
  EXPECT_EQ(tiles.tileCount(), 3);
  EXPECT_EQ(tiles.pendingTiles().size(), 3u);
  EXPECT_EQ(tiles.tailKeys()->shape(2), 22);
  auto after = *tiles.dequantizedKeysValues();
  // The kept positions must decode to the same values as before: trimming may not add a second
  // quantization loss.
  EXPECT_LT(maxDifference(after.first, positionRange(before.first, 0, 118)), 1e-5f);
  EXPECT_LT(maxDifference(after.second, positionRange(before.second, 0, 118)), 1e-5f);
  EXPECT_EQ(tiles.trim(0), 0);
  // A request beyond the history is capped at the 118 positions left, and the emptied cache then
  // has no dequantized history to return.
  EXPECT_EQ(tiles.trim(500), 118);
  EXPECT_FALSE(tiles.dequantizedKeysValues());
}

TEST(VarianceNormalizedKVCache, AttentionOnPackedTilesMatchesTheStoredHistory) {
  // Eight query heads on two KV heads, a slab, pending tiles and a tail; with rotation (64) and
  // without (96 values are not a power of two, but queries and keys are).
  for (auto [keyDim, valueDim] : {std::pair{64, 64}, {64, 128}}) {
    VarianceNormalizedKVCache cache(32, 4, 4, 4);
    // 200 positions are six tiles of 32 and a tail of 8: four tiles in the slab and two pending.
    cache.append(randomArray({1, 2, 200, keyDim}, 1), randomArray({1, 2, 200, valueDim}, 2));
    EXPECT_EQ(slabCounts(cache), std::vector<int>{4});
    EXPECT_EQ(cache.pendingTiles().size(), 2u);
    for (auto [l, mask] :
         {std::pair{1, AttentionMaskMode::none()}, {3, AttentionMaskMode::causal()}}) {
      mx::array q = randomArray({1, 8, l, keyDim}, 10 + l);
      // The call appends l positions before it attends, so the history grows to 201 and then 204.
      // The reference must run after it to see the same positions.
      mx::array out = cache.updateAndAttend(q, randomArray({1, 2, l, keyDim}, 20 + l),
                                            randomArray({1, 2, l, valueDim}, 30 + l), 0.125f, mask);
      EXPECT_EQ(out.shape(), (mx::Shape{1, 8, l, valueDim}));
      EXPECT_LT(maxDifference(out, attentionOverStored(cache, q, 0.125f, mask)), 1e-4f);
    }
  }
  // Half-precision queries give a half-precision result.
  VarianceNormalizedKVCache half(32, 4, 2, 2);
  mx::array q = randomArray({1, 4, 1, 64}, 3, 1.0f, mx::bfloat16);
  // One update brings 40 positions for a single query, so a fresh tile of 32 and a tail of 8 are
  // attended together.
  mx::array out = half.updateAndAttend(q, randomArray({1, 4, 40, 64}, 4, 1.0f, mx::bfloat16),
                                       randomArray({1, 4, 40, 64}, 5, 1.0f, mx::bfloat16), 0.125f,
                                       AttentionMaskMode::none());
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  // The reference is computed in float32, and bfloat16 keeps only about 8 significant bits, hence
  // the wider tolerance.
  EXPECT_LT(maxDifference(out, attentionOverStored(half, q, 0.125f, AttentionMaskMode::none())),
            2e-2f);
}

TEST(VarianceNormalizedKVCache, GroupedQueriesEqualRepeatedHeads) {
  VarianceNormalizedTileSettings settings{32, 4, 4, 2};
  mx::array keys = randomArray({1, 2, 128, 64}, 1);
  mx::array values = randomArray({1, 2, 128, 64}, 2);
  auto slab = makeTileRecord(keys, values, settings);
  // The 2 KV heads become 8, one for each query head. The copies are adjacent, so query heads 0 to
  // 3 meet KV head 0 in both forms.
  auto repeated = makeTileRecord(mx::repeat(keys, 4, 1), mx::repeat(values, 4, 1), settings);
  mx::array q = randomArray({1, 8, 2, 64}, 3);
  EXPECT_LT(maxDifference(slabScores(q, slab, 4, 0.5f, settings),
                          slabScores(q, repeated, 4, 0.5f, settings)),
            1e-5f);
  // Tile 1 covers positions 32 to 63 of the slab. The last check of this test therefore cuts out
  // that range, after swapping the axes so that positions lie on axis 2.
  auto tile = tileRecord(slab, 1);
  auto repeatedTile = tileRecord(repeated, 1);
  EXPECT_LT(maxDifference(tileScores(q, tile, 0.5f, settings),
                          tileScores(q, repeatedTile, 0.5f, settings)),
            1e-5f);
  // These weights span all 128 positions of the slab; those for the single tile below span 32.
  mx::array w = mx::softmax(randomArray({1, 8, 2, 128}, 4), -1);
  EXPECT_LT(
      maxDifference(slabValues(w, slab, 4, 8, settings), slabValues(w, repeated, 4, 8, settings)),
      1e-5f);
  mx::array w1 = mx::softmax(randomArray({1, 8, 2, 32}, 5), -1);
  EXPECT_LT(
      maxDifference(tileValues(w1, tile, 8, settings), tileValues(w1, repeatedTile, 8, settings)),
      1e-5f);
  // The slab's scores are its tiles' scores side by side.
  EXPECT_LT(maxDifference(
                positionRange(mx::swapaxes(slabScores(q, slab, 4, 0.5f, settings), 2, 3), 32, 64),
                mx::swapaxes(tileScores(q, tile, 0.5f, settings), 2, 3)),
            1e-5f);
}

TEST(VarianceNormalizedKVTiles, SinkhornAndGroups) {
  // All entries equal: deviations floor at 0.001, log scales clip at -0.3, and ties take the
  // newer scales, so both end at exp(-0.3).
  auto [normalized, columns, rows] = sinkhornNormalize(mx::full({1, 1, 4, 8}, 2.5f), 3);
  // log(0.001) is about -6.9, far below the lower clip, so the expected scale is exp(-0.3), about
  // 0.741.
  for (float c : floatValues(columns)) EXPECT_NEAR(c, std::exp(-0.3f), 1e-6f);
  for (float r : floatValues(rows)) EXPECT_NEAR(r, std::exp(-0.3f), 1e-6f);
  EXPECT_NEAR(floatValues(tileImbalance(mx::full({4, 8}, 2.5f)))[0], 0.0f, 1e-6f);
  // One iteration is one column update and one row update.
  mx::array x = mx::multiply(randomArray({1, 1, 8, 16}, 1),
                             mx::reshape(mx::linspace(0.5f, 4.0f, 16), {1, 16}));
  // The columns of x are stretched by factors from 0.5 to 4, which gives the pass an imbalance to
  // remove. The expected scales are rebuilt by hand in the same order: columns from x, then rows
  // from x already divided by the column scales.
  auto [n1, c1, r1] = sinkhornNormalize(x, 1);
  mx::array c = mx::exp(mx::clip(mx::log(robustStd(x, -2)), mx::array(-0.3f), mx::array(10.0f)));
  mx::array r = mx::exp(
      mx::clip(mx::log(robustStd(mx::divide(x, c), -1)), mx::array(-0.3f), mx::array(10.0f)));
  // The new scales are the expected result only if they do not raise the imbalance, with a tie
  // counting in their favor. The assertion secures that premise before the scales are compared.
  const bool improved = floatValues(tileImbalance(mx::divide(mx::divide(x, c), r)))[0] <=
                        floatValues(tileImbalance(x))[0];
  ASSERT_TRUE(improved);
  EXPECT_LT(maxDifference(c1, c), 1e-6f);
  EXPECT_LT(maxDifference(r1, r), 1e-6f);
  // A width of 96 is split into three groups of 32, while 128 forms a single group.
  EXPECT_EQ(valueGroupSize(96), 32);
  EXPECT_EQ(valueGroupSize(128), 128);
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(128, 80, 128));
  // Keys of width 96 are stored unrotated, and so are the queries.
  VarianceNormalizedKVCache cache(32, 4, 4, 2);
  cache.append(randomArray({1, 1, 40, 96}, 2), randomArray({1, 1, 40, 64}, 3));
  mx::array raw = randomArray({1, 1, 1, 96}, 4);
  // The tail holds the last 8 of 40 positions. Generating the keys again from the same seed allows
  // a direct comparison, in which a rotation would show.
  EXPECT_LT(maxDifference(positionRange(*cache.tailKeys(), 0, 8),
                          positionRange(randomArray({1, 1, 40, 96}, 2), 32, 40)),
            1e-6f);
  // The output has the width of the values, 64, not the 96 of the queries and keys.
  EXPECT_EQ(cache.attendStored(raw, AttentionMaskMode::none(), 0.1f).shape(),
            (mx::Shape{1, 1, 1, 64}));
}

TEST(VarianceNormalizedKVCache, ElementTypesAreTypedErrors) {
  // A float32 run's file restores keys as float32: a bfloat16 run now gets an error, not a stop.
  VarianceNormalizedKVCache restored(32, 4, 2, 8);
  // Sets up an empty cache whose element types are already fixed.
  restored.setMetaState({"32", "0", "4", "2", "8", "0", "0", "1", "float32", "float32"});
  EXPECT_THROW(restored.append(randomArray({1, 1, 1, 64}, 1, 1.0f, mx::bfloat16),
                               randomArray({1, 1, 1, 64}, 2, 1.0f, mx::bfloat16)),
               KVCacheError);
  // A refused append must leave no trace, so the offset is still 0.
  EXPECT_EQ(restored.offset(), 0);
  mx::array q = randomArray({1, 1, 1, 64}, 3, 1.0f, mx::bfloat16);
  EXPECT_THROW(attentionWithCacheUpdate(q, q, q, &restored, 1.0f, AttentionMaskMode::none()),
               KVCacheError);
  // Integer keys are refused even when the values are float32.
  EXPECT_THROW(restored.append(mx::ones({1, 1, 1, 64}, mx::int32), mx::ones({1, 1, 1, 64})),
               KVCacheError);
  // The conversion keeps a growing cache whose element type the tiles cannot take.
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(mx::ones({1, 1, 4, 64}, mx::int32), mx::ones({1, 1, 4, 64}, mx::int32));
  KVCacheList list = {simple};
  // The call returns true although it leaves the entry alone. The next check compares pointers, so
  // an equal replacement would fail too.
  EXPECT_TRUE(maybeVarianceNormalizeKVCache(list, 4, 2, 32, 8, 0));
  EXPECT_EQ(list[0], simple);
}

TEST(VarianceNormalizedKVCache, RestoreCopyAndMalformedLists) {
  VarianceNormalizedKVCache cache(32, 4, 2, 4);
  // 150 positions are four tiles and a tail of 22, so the file has to carry packed and plain data.
  cache.append(randomArray({1, 2, 150, 64}, 1), randomArray({1, 2, 150, 64}, 2));
  const auto file = tempFile("varn.safetensors");
  savePromptCache(file, {std::make_shared<VarianceNormalizedKVCache>(cache)});
  auto restored =
      std::dynamic_pointer_cast<VarianceNormalizedKVCache>(loadPromptCache(file).first[0]);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->metaState(), cache.metaState());
  // Copied before any update, so all three caches start from the same history and each appends k
  // to its own. Storage shared with a change made by another would show in the results.
  auto copy = std::static_pointer_cast<VarianceNormalizedKVCache>(cache.copy());
  mx::array q = randomArray({1, 4, 1, 64}, 3);
  mx::array k = randomArray({1, 2, 1, 64}, 4);
  mx::array a = cache.updateAndAttend(q, k, k, 0.125f, AttentionMaskMode::none());
  mx::array b = restored->updateAndAttend(q, k, k, 0.125f, AttentionMaskMode::none());
  mx::array c = copy->updateAndAttend(q, k, k, 0.125f, AttentionMaskMode::none());
  EXPECT_LT(maxDifference(a, b), 1e-6f);
  EXPECT_LT(maxDifference(a, c), 1e-6f);

  // The legacy form: ten arrays per tile, scales without the row scales folded in.
  VarianceNormalizedKVCache legacy(32, 4, 2, 4);
  // The short list stops after the tail length: one tile of 32 positions and no tail. It is set
  // first because the arrays are read against these counts.
  legacy.setMetaState({"32", "32", "4", "2", "4", "1", "0"});
  auto tile =
      makeTileRecord(randomArray({1, 1, 32, 64}, 5), randomArray({1, 1, 32, 64}, 6), {32, 4, 2, 4});
  auto single = tileRecord(tile, 0);
  // Scales and biases are halved and the row scales are 2, so folding them in gives s / 2 * 2 = s.
  // Keys have 64 row scales, one per feature; values have 32, one per position.
  mx::array two = mx::full({1, 1, 64, 1}, 2.0f, mx::float16);
  mx::array twoValues = mx::full({1, 1, 32, 1}, 2.0f, mx::float16);
  legacy.setState({single.keyWeight, mx::divide(single.keyScales, two),
                   mx::divide(single.keyBiases, two), single.keyColumnScales, two,
                   single.valueWeight, mx::divide(single.valueScales, twoValues),
                   mx::divide(single.valueBiases, twoValues), single.valueColumnScales, twoValues});
  EXPECT_LT(maxDifference(legacy.pendingTiles()[0].keyScales, single.keyScales), 1e-3f);

  VarianceNormalizedKVCache direct(32, 4, 2, 4);
  // Refused in turn: a list that is too short, a field that is not a number, an eighth field of 2
  // instead of 1, and an integer element type.
  EXPECT_THROW(direct.setMetaState({"32", "0"}), KVCacheError);
  EXPECT_THROW(direct.setMetaState({"32", "x", "4", "2", "4", "0", "0"}), KVCacheError);
  EXPECT_THROW(direct.setMetaState({"32", "0", "4", "2", "4", "0", "0", "2", "none", "none"}),
               KVCacheError);
  EXPECT_THROW(direct.setMetaState({"32", "0", "4", "2", "4", "0", "0", "1", "int8", "none"}),
               KVCacheError);
  // The counts agree with each other, 2 * 32 + 0 = 64, but the arrays bring only one tile.
  direct.setMetaState({"32", "64", "4", "2", "4", "2", "0"});
  EXPECT_THROW(direct.setState(single.arrays()), KVCacheError);
  // 32 + 8 = 40 adds up as well, but the arrays of a tile include no tail.
  direct.setMetaState({"32", "40", "4", "2", "4", "1", "8"});
  EXPECT_THROW(direct.setState(single.arrays()), KVCacheError);
}
