/*
 * Checks which caches a model gets from its generation parameters, what status it reports before
 * any token is processed, and which caches the prompt-cache helpers build. A stub model stands in
 * for a real one: its list of heads per layer sets the number of caches, and the default cache
 * code does the rest. No test runs attention or fills a cache; they look at types, capacities and
 * counts.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/cache/DefaultCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/KVCacheStatus.h"
#include "VantrelCommon/cache/MakePromptCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/model/LanguageModel.h"

using namespace VantrelCommon;

namespace {

// A model with three attention layers that takes the default cache list.
class ThreeLayerModel : public LanguageModel, public KVCacheDimensionProvider {
 public:
  using LanguageModel::prepare;
  // Hands the input tokens straight back and leaves the caches alone, since these tests only need
  // the model to build its cache list.
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  // One entry per layer: the three entries are why the tests expect three caches.
  std::vector<int> kvHeads() const override { return {8, 8, 8}; }
};

// Sets a capacity and a kept prefix but no compression strategy, which is the case that yields
// rotating caches.
GenerateParameters withCapacity(int tokens, int prefix) {
  GenerateParameters p;
  p.kvCache = KVCacheConfiguration{KVCacheConfiguration::Capacity(tokens, prefix)};
  return p;
}

}  // namespace

TEST(CacheDefault, NewCacheByParameters) {
  ThreeLayerModel model;
  auto plain = model.newCache(std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  // Comparing typeid demands the exact class, so a cache derived from KVCacheSimple would fail
  // here where a dynamic cast would let it pass.
  for (const auto& c : plain) EXPECT_EQ(typeid(*c), typeid(KVCacheSimple));

  auto bounded = model.newCache(withCapacity(4096, 4));
  for (const auto& c : bounded) {
    auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(c);
    ASSERT_TRUE(rotating);
    EXPECT_EQ(rotating->maxCacheSize(), 4096);
    EXPECT_EQ(rotating->keep(), 4);
    EXPECT_EQ(rotating->step(), 256);
    EXPECT_EQ(rotating->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  }
  GenerateParameters quantized;
  quantized.kvCache = KVCacheConfiguration{
      std::nullopt, KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration::fourBit())};
  // An affine strategy does not change the type at creation: the layers still start as plain
  // growing caches.
  for (const auto& c : model.newCache(quantized)) EXPECT_EQ(typeid(*c), typeid(KVCacheSimple));

  GenerateParameters conflicting = withCapacity(64, 0);
  // The typed configuration and the separate kvBits setting may not be combined, even though the
  // first asks only for a capacity.
  conflicting.kvBits = 4;
  EXPECT_THROW(model.newCache(conflicting), KVCacheConfigurationError);
}

TEST(CacheDefault, PlannedStatus) {
  ThreeLayerModel model;
  auto status = model.cacheStatus(std::nullopt);
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::planned);
  EXPECT_FALSE(status.requestedConfiguration);
  EXPECT_FALSE(status.requestSource);
  EXPECT_EQ(status.layers.size(), 3u);
  EXPECT_EQ(status.capacityDisposition, KVCacheStatus::CapacityDisposition::notRequested);
  EXPECT_EQ(status.capacityAppliedLayerCount, 0);
  EXPECT_EQ(status.capacityUnappliedLayerCount, 0);
  EXPECT_FALSE(status.processedTokenCount);
  for (const auto& layer : status.layers) EXPECT_EQ(layer.state, KVCacheLayerStatus::State::active);

  auto typed = model.cacheStatus(withCapacity(4096, 4));
  EXPECT_EQ(typed.requestSource, KVCacheRequestSource::typed);
  EXPECT_EQ(typed.capacityDisposition, KVCacheStatus::CapacityDisposition::fullyApplied);
  EXPECT_EQ(typed.capacityAppliedLayerCount, 3);
  // One entry per layer, each with the requested 4096.
  EXPECT_EQ(typed.attentionMaxSizes(), (std::vector<std::optional<int>>(3, 4096)));
}

TEST(CacheDefault, MakingPromptCaches) {
  ThreeLayerModel model;
  EXPECT_EQ(makePromptCache(model, std::optional<int>()).size(), 3u);
  auto sized = makePromptCache(model, std::optional<int>(100));
  // Only a size is given here, so the kept prefix of 4 is the helper's own default.
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(sized[0])->keep(), 4);

  auto three = makePromptCacheWithLayerCount(3, std::nullopt);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(typeid(*three[0]), typeid(KVCacheSimple));
  auto rotating = makePromptCacheWithLayerCount(3, 100);
  auto first = std::dynamic_pointer_cast<RotatingKVCache>(rotating[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->maxCacheSize(), 100);
  EXPECT_EQ(first->keep(), 4);
  EXPECT_EQ(first->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  EXPECT_THROW(makePromptCacheWithLayerCount(3, 0), KVCacheConfigurationError);
  // A capacity of 0 is refused for three layers, but with no layers the result is an empty list
  // and nothing is thrown.
  EXPECT_TRUE(makePromptCacheWithLayerCount(0, 0).empty());
}
