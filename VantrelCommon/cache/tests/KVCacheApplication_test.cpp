/*
 * Exercises the code that decides which cache layers a compression strategy may touch and then
 * converts them. Configurations from the helpers go, together with lists of real cache objects,
 * through flattening, validation, status reporting and conversion, and the tests compare paths,
 * counts, reasons and the resulting classes. Conversion swaps entries inside the caller's list, so
 * several tests read the same list again afterwards, and their later checks depend on the earlier
 * call having run. Offsets matter throughout: a layer must hold more positions than the
 * compression start before it is converted.
 */
#include "VantrelCommon/cache/KVCacheApplication.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/KVCacheQuantization.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/RotatingStagedKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;
using State = KVCacheLayerStatus::State;
using Reason = KVCacheLayerStatus::Reason;
using Kind = KVCacheConfigurationError::Kind;

namespace {

// Builds a growing cache that already holds the positions 0 to offset - 1, with the same data as
// keys and values. For an offset of 0 no update is made, so the layer counts as empty and stays
// pending. The last dimension decides whether grouping works: 128 is two groups of 64, while the
// 80 used further down is not a multiple of 64.
std::shared_ptr<KVCacheSimple> growingAt(int offset, int dim = 128) {
  auto cache = std::make_shared<KVCacheSimple>();
  if (offset > 0) {
    cache->update(encoded(0, offset, 0, 1, 2, dim), encoded(0, offset, 0, 1, 2, dim));
  }
  return cache;
}

// No capacity is requested here, so these configurations test the strategy and the policy alone;
// bits and group size are fixed at 4 and 64.
KVCacheConfiguration affine(int start = 0,
                            KVCacheConfiguration::CompatibilityPolicy policy =
                                KVCacheConfiguration::CompatibilityPolicy::allowPartial) {
  return {std::nullopt,
          KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(4, 64, start)), policy};
}

// Compression starts at 0, which means that a layer with a single position is already eligible.
// The two bit widths also decide whether the outer layers are protected.
KVCacheConfiguration turbo(int keyBits, int valueBits) {
  return {std::nullopt,
          KVCacheConfiguration::Strategy::turboQuant(
              TurboQuantKVCacheConfiguration({keyBits}, {valueBits}, 0)),
          KVCacheConfiguration::CompatibilityPolicy::allowPartial};
}

std::vector<std::vector<int>> pathsOf(const KVCachePathSet& set) {
  return std::vector<std::vector<int>>(set.begin(), set.end());
}

}  // namespace

TEST(KVCacheApplication, LeavesAndClasses) {
  KVCacheList list = {
      growingAt(1),
      std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), growingAt(1)}),
      growingAt(1)};
  // A path lists the index at each nesting level, so the two children of the composite at index 1
  // become {1, 0} and {1, 1}, and the order is that of a depth-first walk.
  auto leaves = flattenKVCacheLeaves(list);
  std::vector<std::vector<int>> paths;
  for (const auto& l : leaves) paths.push_back(l.path);
  EXPECT_EQ(paths, (std::vector<std::vector<int>>{{0}, {1, 0}, {1, 1}, {2}}));
  EXPECT_EQ(classifyLeafCache(ChunkedKVCache(8)), LeafCacheClass::simple);
  // The staged wrapper is not classified by the rotating cache it holds: it is unsupported as a
  // whole.
  EXPECT_EQ(classifyLeafCache(RotatingStagedKVCache(std::make_shared<RotatingKVCache>(8, 0))),
            LeafCacheClass::unsupported);
}

TEST(KVCacheApplication, BoundaryProtection) {
  KVCacheList ten;
  for (int i = 0; i < 10; ++i) ten.push_back(growingAt(1));
  auto leaves = flattenKVCacheLeaves(ten);
  // With ten growing layers, two at each end are protected: 0 and 1, then 8 and 9.
  EXPECT_EQ(pathsOf(turboQuantBoundaryProtectedPaths(leaves, 2, 4)),
            (std::vector<std::vector<int>>{{0}, {1}, {8}, {9}}));
  KVCacheList three = {growingAt(1), std::make_shared<RotatingKVCache>(8, 0), growingAt(1),
                       growingAt(1)};
  // The sliding-window layer at index 1 does not count. That leaves the three layers 0, 2 and 3,
  // which is enough for one protected layer at each end, and the returned paths keep their indices
  // in the full list.
  EXPECT_EQ(pathsOf(turboQuantBoundaryProtectedPaths(flattenKVCacheLeaves(three), 2, 4)),
            (std::vector<std::vector<int>>{{0}, {3}}));
  // A single layer gets no protection, as otherwise nothing would be left to compress.
  EXPECT_TRUE(turboQuantBoundaryProtectedPaths(flattenKVCacheLeaves({growingAt(1)}), 2, 4).empty());
  // Protection depends on the precision: keys at 0 bits with 4-bit values need none, but 2-bit
  // values bring it back even with the same keys.
  EXPECT_TRUE(turboQuantBoundaryProtectedPaths(leaves, 0, 4).empty());
  EXPECT_EQ(turboQuantBoundaryProtectedPaths(leaves, 0, 2).size(), 4u);
}

TEST(KVCacheApplication, ValidationByCapacityStrategyAndPolicy) {
  KVCacheConfiguration capacity{KVCacheConfiguration::Capacity(512, 4)};
  auto requested = KVCacheConfiguration::Capacity(512, 4).makeRotatingCache();
  // Caches built by the capacity itself satisfy it, and the same object may stand in the list
  // twice.
  EXPECT_NO_THROW(validateKVCacheCompatibility({requested, requested}, capacity));
  try {
    validateKVCacheCompatibility({growingAt(1), growingAt(1), requested}, capacity);
    FAIL();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_EQ(e.kind(), Kind::incompatibleCapacity);
    // The payload is the requested capacity followed by the number of layers that miss it: two
    // growing caches out of three layers.
    EXPECT_EQ(e.values(), (std::vector<int>{512, 2}));
  }
  auto quantized = std::make_shared<QuantizedKVCache>(64, 4);
  try {
    // A default configuration asks for full precision, which a cache that is already quantized can
    // no longer provide.
    validateKVCacheCompatibility({quantized}, KVCacheConfiguration{});
    FAIL();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_STREQ(e.what(),
                 "KV-cache strategy full-precision is unsupported by 1 attention layer(s).");
  }
  using P = KVCacheConfiguration::CompatibilityPolicy;
  // A list without attention layers separates the two policies: partial application accepts that
  // nothing fits, while requiring one layer throws.
  KVCacheList stateOnly = {std::make_shared<MambaCache>()};
  EXPECT_NO_THROW(validateKVCacheCompatibility(stateOnly, affine(0, P::allowPartial)));
  try {
    validateKVCacheCompatibility(stateOnly, affine(0, P::requireAtLeastOneLayer));
    FAIL();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_EQ(e.kind(), Kind::noCompatibleLayers);
  }
  // One growing layer is enough for requireAtLeastOneLayer. Under requireAllLayers the window
  // cache makes the check fail, and the payload counts just that one layer.
  KVCacheList withWindow = {growingAt(1), std::make_shared<RotatingKVCache>(64, 0)};
  EXPECT_NO_THROW(validateKVCacheCompatibility(withWindow, affine(0, P::requireAtLeastOneLayer)));
  try {
    validateKVCacheCompatibility(withWindow, affine(0, P::requireAllLayers));
    FAIL();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_EQ(e.kind(), Kind::incompatibleLayers);
    EXPECT_EQ(e.values(), std::vector<int>{1});
  }
}

TEST(KVCacheApplication, StatusesAndValidatedApplication) {
  KVCacheList cache = {growingAt(0), growingAt(0)};
  // The start is 0 and the offset is 0 as well, so the layers still wait: the offset has to exceed
  // the start, not merely reach it.
  for (const auto& s : kvCacheLayerStatuses(cache, affine())) {
    EXPECT_EQ(s.state, State::pending);
    EXPECT_EQ(s.reason, Reason::awaitingCompressionStart);
  }
  KVCacheList four = {growingAt(10), growingAt(10), growingAt(10), growingAt(10)};
  // The call replaces the entries of the list, which is why the statuses read below already show
  // the affine strategy as active.
  auto first = applyKVCacheConfigurationValidated(four, affine());
  EXPECT_EQ(first.result.convertedLayerCount, 4);
  EXPECT_EQ(first.result.alreadyCompatibleLayerCount, 0);
  EXPECT_EQ(first.result.pendingLayerCount, 0);
  EXPECT_TRUE(first.result.skipped.empty());
  EXPECT_TRUE(first.isTerminal);
  for (const auto& s : kvCacheLayerStatuses(four, affine())) {
    EXPECT_EQ(s.state, State::active);
    EXPECT_EQ(s.resolvedStrategy, KVCacheStrategyIdentifier::affine());
  }
  // Applying the same configuration again is harmless: the four layers move from the converted
  // count to the already compatible one.
  auto second = applyKVCacheConfigurationValidated(four, affine());
  EXPECT_EQ(second.result.convertedLayerCount, 0);
  EXPECT_EQ(second.result.alreadyCompatibleLayerCount, 4);

  KVCacheList mixed = {std::make_shared<RotatingKVCache>(64, 0), std::make_shared<MambaCache>(),
                       growingAt(10, 80)};
  auto statuses = kvCacheLayerStatuses(mixed, affine());
  EXPECT_EQ(statuses[0].state, State::skipped);
  EXPECT_EQ(statuses[0].reason, Reason::slidingWindow);
  EXPECT_EQ(statuses[1].state, State::notApplicable);
  // The last dimension of 80 leaves a remainder of 16 with groups of 64, so the shape is the
  // reason although the layer has passed the start.
  EXPECT_EQ(statuses[2].reason, Reason::unsupportedShape);
  // Without a configuration the window layer is simply active, while the state-space layer stays
  // outside the question.
  auto plain = kvCacheLayerStatuses(mixed, std::nullopt);
  EXPECT_EQ(plain[0].state, State::active);
  EXPECT_EQ(plain[1].state, State::notApplicable);
}

TEST(KVCacheApplication, AffineConversionRoutine) {
  auto growing = growingAt(0);
  KVCacheList cache = {growing};
  EXPECT_FALSE(maybeAffineQuantizeKVCache(cache, 4, 64, 0));
  // The list shares this object, so the update through the local pointer also advances the entry
  // in the list. After conversion the list holds a new object instead.
  growing->update(encoded(0, 1, 0, 1, 2, 128), encoded(0, 1, 0, 1, 2, 128));
  EXPECT_TRUE(maybeAffineQuantizeKVCache(cache, 4, 64, 0));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(cache[0]));

  // These two lists pin the boundary: 512 positions with a start of 512 do not convert, 513 do.
  KVCacheList edge = {growingAt(512)};
  EXPECT_FALSE(maybeAffineQuantizeKVCache(edge, 4, 64, 512));
  KVCacheList past = {growingAt(513)};
  EXPECT_TRUE(maybeAffineQuantizeKVCache(past, 4, 64, 512));

  auto composite =
      std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), growingAt(5)});
  auto chunked = std::make_shared<ChunkedKVCache>(64);
  chunked->update(encoded(0, 5, 0, 1, 2, 64), encoded(0, 5, 0, 1, 2, 64));
  KVCacheList hybrid = {std::make_shared<RotatingKVCache>(8, 0), composite, chunked,
                        growingAt(5, 80)};
  // The result is true although two entries cannot be converted: the window cache and the layer
  // whose dimension is 80.
  EXPECT_TRUE(maybeAffineQuantizeKVCache(hybrid, 8, 64, 0));
  EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(hybrid[0]));
  // The composite keeps its identity and has its children replaced in place, so other holders of
  // the pointer see the quantized child too.
  EXPECT_EQ(hybrid[1], composite);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>((*composite)[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>((*composite)[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(hybrid[2]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(hybrid[3]));
  // Scheme names are case-sensitive. The bit width comes from the name, and the group size is 64.
  EXPECT_FALSE(resolveAffineScheme("Affine4"));
  EXPECT_EQ(resolveAffineScheme("affine8"), std::make_pair(8, 64));
}

TEST(KVCacheApplication, TurboQuantStatusesAtTheBoundaries) {
  auto q0 = std::make_shared<QuantizedKVCache>(64, 8);
  auto q3 = std::make_shared<QuantizedKVCache>(64, 8);
  // Five layers with 2-bit keys have two protected at each end, 0 and 1 as well as 3 and 4, so
  // index 2 is the one left for the main strategy.
  KVCacheList cache = {q0, growingAt(0), growingAt(0), q3, growingAt(0)};
  auto statuses = kvCacheLayerStatuses(cache, turbo(2, 4));
  EXPECT_EQ(statuses[0].state, State::active);
  EXPECT_EQ(statuses[0].reason, Reason::boundaryProtection);
  EXPECT_EQ(statuses[0].resolvedStrategy, KVCacheStrategyIdentifier::affine());
  EXPECT_EQ(statuses[2].state, State::pending);
  EXPECT_EQ(statuses[3].state, State::active);
  using P = KVCacheConfiguration::CompatibilityPolicy;
  auto strict = turbo(2, 4);
  strict.compatibility = P::requireAllLayers;
  // Even the strictest policy accepts the 8-bit affine caches, because they sit at protected
  // places where affine is the expected form.
  EXPECT_NO_THROW(validateKVCacheCompatibility(cache, strict));
  // With 0-bit keys and 4-bit values there is no protection, so the same 8-bit cache now counts as
  // a layer of another strategy.
  auto unprotected = kvCacheLayerStatuses({q0, growingAt(0)}, turbo(0, 4));
  EXPECT_EQ(unprotected[0].state, State::skipped);
  EXPECT_EQ(unprotected[0].reason, Reason::differentStrategy);
}
