/*
 * Tests how growing caches turn into the two compressed kinds and how these survive saving and
 * loading. A fixture registers stub classes with the global provider, so that conversion and the
 * prompt-cache reader create objects whose contents the tests can inspect. The choice of layers,
 * the waiting for content and the shape checks are still made by the real code. The provider is
 * process-wide state and is reset after each fixture test, and the last test also resets it midway
 * to reach the built-in classes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCacheQuantization.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// Stand-ins registered as the compressed caches: they keep what they are given.
class StubTurbo : public TurboQuantKVCacheInterface {
 public:
  StubTurbo(int keyBits, int valueBits) : keyBits(keyBits), valueBits(valueBits) {}
  int keyBits, valueBits;
  std::vector<mx::array> arrays;
  std::vector<std::string> meta = {"256", "4", "4", "4", "0"};
  // Counts the positions passed in through update (axis 2 of the keys), which shows whether a
  // conversion handed over the existing content.
  int updated = 0;
  bool isCompressed() const override { return true; }
  // The input is returned but not stored in arrays, so state() shows just what a test or a restore
  // has set.
  std::pair<mx::array, mx::array> update(const mx::array& k, const mx::array& v) override {
    updated += k.shape(2);
    return {k, v};
  }
  mx::array compressedAttention(const mx::array& q, const mx::array&, const mx::array&, float,
                                const AttentionMaskMode&) override {
    return q;
  }
  std::vector<mx::array> state() const override { return arrays; }
  void setState(std::vector<mx::array> s) override { arrays = std::move(s); }
  std::vector<std::string> metaState() const override { return meta; }
  void setMetaState(std::vector<std::string> m) override { meta = std::move(m); }
  // The copy constructor carries over the counter as well as the arrays and the meta strings.
  KVCachePtr copy() const override { return std::make_shared<StubTurbo>(*this); }
};

// Unlike the other stub, this one has no counter: the provider's conversion function receives the
// complete growing cache, so there is no update to observe.
class StubVarianceNormalized : public VarianceNormalizedKVCacheInterface {
 public:
  std::vector<mx::array> arrays;
  std::vector<std::string> meta;
  mx::array updateAndAttend(const mx::array& q, const mx::array&, const mx::array&, float,
                            const AttentionMaskMode&) override {
    return q;
  }
  std::vector<mx::array> state() const override { return arrays; }
  void setState(std::vector<mx::array> s) override { arrays = std::move(s); }
  std::vector<std::string> metaState() const override { return meta; }
  void setMetaState(std::vector<std::string> m) override { meta = std::move(m); }
  KVCachePtr copy() const override { return std::make_shared<StubVarianceNormalized>(*this); }
};

class KVCacheCompressed : public ::testing::Test {
 protected:
  void SetUp() override {
    CompressedKVCacheProvider provider;
    // From the five arguments the stub keeps the two bit widths; the group, seed-like and start
    // values are not checked here.
    provider.makeTurboQuant = [](int, int keyBits, int valueBits, uint64_t, int) {
      return std::make_shared<StubTurbo>(keyBits, valueBits);
    };
    provider.makeVarianceNormalized = [](int, int, int, int) {
      return std::make_shared<StubVarianceNormalized>();
    };
    // The source cache is ignored. The tests look at which layers were replaced, not at the
    // compressed data.
    provider.varianceNormalizedFromSimple = [](const KVCacheSimple&, int, int, int, int) {
      return std::make_shared<StubVarianceNormalized>();
    };
    setCompressedKVCacheProvider(provider);
  }
  // An empty provider restores the built-in classes. Without this, stubs would leak into later
  // tests of the same process.
  void TearDown() override { setCompressedKVCacheProvider({}); }
};

// There is no special case for an offset of 0: the update then receives arrays without positions,
// and the conversion tests expect such a layer to remain a growing cache.
std::shared_ptr<KVCacheSimple> growingAt(int offset, int dim = 64) {
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(encoded(0, offset, 0, 1, 2, dim), encoded(0, offset, 0, 1, 2, dim));
  return cache;
}

}  // namespace

TEST(KVCacheCompressedSchemes, Resolvers) {
  // The two numbers are key bits and value bits; if the second is missing, as in turbo4, both get
  // the same width.
  EXPECT_EQ(resolveTurboScheme("turbo8v2"), std::make_pair(8, 2));
  EXPECT_EQ(resolveTurboScheme("turbo4"), std::make_pair(4, 4));
  EXPECT_FALSE(resolveTurboScheme("Turbo4"));
  EXPECT_FALSE(resolveTurboScheme(std::nullopt));
  // The fields are key bits, value bits, tile size and iterations. The bare name uses the
  // defaults, and a suffix such as v4t32 replaces the value bits and the tile size but leaves the
  // 8 iterations.
  EXPECT_EQ(resolveVarianceNormalizedScheme("varn"), (VarianceNormalizedScheme{4, 2, 128, 8}));
  EXPECT_EQ(resolveVarianceNormalizedScheme("varn4v4t32"), (VarianceNormalizedScheme{4, 4, 32, 8}));
  EXPECT_FALSE(resolveVarianceNormalizedScheme("varn3"));
  EXPECT_TRUE(supportsVarianceNormalizedKVCache(128, 128, 128));
  EXPECT_TRUE(supportsVarianceNormalizedKVCache(64, 256, 32));
  // The refusals have different triggers: a dimension of 96, a tile size of 256, and dimensions of
  // 16 with a tile of 64. The accepted cases show that key and value dimensions may differ.
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(96, 128, 128));
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(128, 128, 256));
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(16, 16, 64));
}

TEST_F(KVCacheCompressed, TurboConversionProtectsTheEnds) {
  auto rotating = std::make_shared<RotatingKVCache>(16, 0);
  // Six of the seven layers are growing, so two at each end are protected: 0 and 1, then 5 and 6.
  // The window cache at index 2 is not counted, which leaves 3 and 4 for the compressed class.
  KVCacheList cache = {growingAt(5), growingAt(5), rotating,    growingAt(5),
                       growingAt(5), growingAt(5), growingAt(0)};
  // The result is false because the empty last layer still waits, even though the other layers are
  // converted by this very call. A caller has to try again later.
  EXPECT_FALSE(maybeTurboQuantizeKVCache(cache, 2, 4, 0));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(cache[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(cache[1]));
  EXPECT_EQ(cache[2], rotating);
  ASSERT_TRUE(std::dynamic_pointer_cast<StubTurbo>(cache[3]));
  // The 5 positions of the growing cache were replayed into the new one.
  EXPECT_EQ(std::dynamic_pointer_cast<StubTurbo>(cache[3])->updated, 5);
  EXPECT_TRUE(std::dynamic_pointer_cast<StubTurbo>(cache[4]));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(cache[5]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[6]));
  // Protected layers do not stay at full precision: they become affine caches with 8 bits,
  // independent of the requested 2 and 4.
  EXPECT_EQ(std::dynamic_pointer_cast<QuantizedKVCache>(cache[0])->bits(), 8);
  // The assignment empties the list and passes it on. With no layer left to wait for, the
  // conversion counts as finished.
  EXPECT_TRUE(maybeTurboQuantizeKVCache(cache = {}, 2, 4, 0));
}

TEST_F(KVCacheCompressed, VarianceNormalizedConversionChecksTheHeads) {
  // Three situations side by side: a fitting shape with content, a shape that cannot be handled
  // (96), and a fitting shape that is still empty.
  KVCacheList cache = {growingAt(5, 128), growingAt(5, 96), growingAt(0, 128)};
  // The empty third layer keeps the result at false.
  EXPECT_FALSE(maybeVarianceNormalizeKVCache(cache, 4, 2, 128, 8, 0));
  EXPECT_TRUE(std::dynamic_pointer_cast<StubVarianceNormalized>(cache[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[2]));
  auto statuses = kvCacheLayerStatuses(
      cache,
      KVCacheConfiguration{std::nullopt, KVCacheConfiguration::Strategy::varianceNormalized(
                                             VarianceNormalizedKVCacheConfiguration::balanced())});
  // The status code recognizes the stub as the real strategy, because it goes by the interface the
  // stub implements.
  EXPECT_EQ(statuses[0].state, KVCacheLayerStatus::State::active);
  EXPECT_EQ(statuses[0].resolvedStrategy, KVCacheStrategyIdentifier::varianceNormalized());
  // For the 96 layer the status names the shape as the cause, so it is not confused with a layer
  // that is merely waiting.
  EXPECT_EQ(statuses[1].reason, KVCacheLayerStatus::Reason::unsupportedShape);
}

TEST_F(KVCacheCompressed, PromptCacheRoundTripsThroughTheProvider) {
  // The process id in the directory name keeps test processes running at the same time from
  // overwriting each other's file.
  auto dir =
      std::filesystem::temp_directory_path() / ("kvcache-compressed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "c.safetensors").string();
  auto turbo = std::make_shared<StubTurbo>(4, 4);
  // Three positions in the arrays agree with the 3 at the front of the meta strings; the built-in
  // class must report this number as its offset below.
  turbo->arrays = {encoded(0, 3), encoded(0, 3)};
  turbo->meta = {"3", "4", "4", "4", "0"};
  auto varn = std::make_shared<StubVarianceNormalized>();
  // This cache is saved with meta strings but no arrays, so the reader must also restore a layer
  // that contributes no tensors.
  varn->meta = {"32", "0", "4", "2", "8", "0", "0"};
  savePromptCache(file, {turbo, varn});
  // The reader creates the objects through the provider, so stubs come back here, filled with the
  // saved arrays and strings.
  auto snapshot = loadPromptCacheSnapshot(file);
  auto restoredTurbo = std::dynamic_pointer_cast<StubTurbo>(snapshot.cache[0]);
  ASSERT_TRUE(restoredTurbo);
  EXPECT_EQ(restoredTurbo->meta, turbo->meta);
  EXPECT_EQ(restoredTurbo->arrays.size(), 2u);
  auto restoredVarn = std::dynamic_pointer_cast<StubVarianceNormalized>(snapshot.cache[1]);
  ASSERT_TRUE(restoredVarn);
  EXPECT_EQ(restoredVarn->meta, varn->meta);

  // Members left empty keep the built-in caches: the reader makes the real classes again.
  setCompressedKVCacheProvider({});
  // The same file is read a second time: what was written does not depend on the stubs, and the
  // class is chosen at loading time.
  auto real = loadPromptCacheSnapshot(file);
  EXPECT_EQ(promptCacheClassName(*real.cache[0]), "TurboQuantKVCache");
  EXPECT_EQ(real.cache[0]->offset(), 3);
  EXPECT_EQ(promptCacheClassName(*real.cache[1]), "VarianceNormalizedKVCache");
  std::filesystem::remove_all(dir);
}
