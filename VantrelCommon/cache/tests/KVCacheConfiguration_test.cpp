/*
 * Checks the path from user settings to cache objects and their reported status. Validating
 * constructors reject bad numbers with typed errors; typed or legacy generation parameters are
 * then resolved into one configuration, and builders use it to pick a cache class. Further tests
 * describe caches as layer kinds and judge how far a requested capacity was met. Error kinds,
 * payloads and exact texts are compared, so a changed wording or a changed order of checks fails
 * here.
 */
#include "VantrelCommon/cache/KVCacheConfiguration.h"

#include <gtest/gtest.h>

#include <functional>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheLayerKind.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/KVCacheStatus.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using Error = KVCacheConfigurationError;
using Kind = KVCacheConfigurationError::Kind;

namespace {

// Requires this exact error type, kind and message. If the body returns normally, a failure is
// recorded and the test continues, so one wrong case does not hide the next. An exception of
// another type is not caught here and reaches the test framework.
void expectError(const std::function<void()>& body, Kind kind, const std::string& text) {
  try {
    body();
    ADD_FAILURE() << "expected: " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << text;
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Starts from default parameters and lets the callback change what matters, so a test names just
// the fields it depends on.
GenerateParameters params(std::function<void(GenerateParameters&)> set) {
  GenerateParameters p;
  set(p);
  return p;
}

}  // namespace

TEST(KVCacheConfiguration, ValidatingInitializersAndTexts) {
  // The prefix must lie between 0 and capacity - 1, so a capacity of 1 permits no preserved token:
  // prefix 0 passes and prefix 1 fails.
  EXPECT_NO_THROW(KVCacheConfiguration::Capacity(1, 0));
  expectError([] { KVCacheConfiguration::Capacity(1, 1); }, Kind::invalidPreservedPrefix,
              "Preserved prefix 1 must be non-negative and smaller than capacity 1.");
  expectError([] { KVCacheConfiguration::Capacity(5, -1); }, Kind::invalidPreservedPrefix,
              "Preserved prefix -1 must be non-negative and smaller than capacity 5.");
  // Both numbers are invalid here. The capacity is checked first, so its error is the one
  // reported.
  expectError([] { KVCacheConfiguration::Capacity(0, -3); }, Kind::invalidCapacity,
              "KV-cache capacity must be positive; received 0.");
  expectError([] { AffineKVCacheConfiguration(7, 64, 0); }, Kind::invalidAffineBits,
              "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7.");
  expectError([] { AffineKVCacheConfiguration(8, 0, 0); }, Kind::invalidGroupSize,
              "KV-cache group size must be positive; received 0.");
  // With two wrong arguments the bit width wins over the group size, which fixes the order of the
  // checks.
  expectError([] { AffineKVCacheConfiguration(7, 0, 0); }, Kind::invalidAffineBits,
              "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7.");
  // The value bits go through the same rule as affine bits and therefore raise the affine error,
  // although the key bits are fine.
  expectError([] { VarianceNormalizedKVCacheConfiguration(4, 7, 128, 8, 0); },
              Kind::invalidAffineBits,
              "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7.");
  // Tile sizes come from a fixed set, so 256 is refused even though it is the double of the
  // largest permitted one.
  expectError([] { VarianceNormalizedKVCacheConfiguration(4, 4, 256, 8, 0); },
              Kind::invalidTileSize,
              "Variance-normalized KV-cache tile size must be 32, 64, or 128; received 256.");
  expectError([] { VarianceNormalizedKVCacheConfiguration(4, 4, 128, 0, 0); },
              Kind::invalidSinkhornIterations,
              "Variance-normalized Sinkhorn iterations must be positive; received 0.");
  // The three compressed strategies share one rule and one text for the start, so the message is
  // written once and compared three times.
  const std::string start = "KV-cache compression start must be non-negative; received -1.";
  expectError([] { AffineKVCacheConfiguration(4, 64, -1); }, Kind::invalidCompressionStart, start);
  expectError(
      [] {
        TurboQuantKVCacheConfiguration(TurboQuantKVCacheConfiguration::KeyPrecision::fp16(),
                                       TurboQuantKVCacheConfiguration::ValuePrecision::fourBit(),
                                       -1);
      },
      Kind::invalidCompressionStart, start);
  expectError([] { VarianceNormalizedKVCacheConfiguration(4, 4, 128, 8, -1); },
              Kind::invalidCompressionStart, start);
  // From here on the errors are created directly by their factories, without a failing operation,
  // to pin the wording.
  EXPECT_EQ(std::string(Error::incompatibleCapacity(512, 3).what()),
            "KV-cache capacity 512 is not realized by 3 attention layer(s).");
  EXPECT_EQ(std::string(Error::noCompatibleLayers(KVCacheStrategyIdentifier::affine()).what()),
            "KV-cache strategy affine is not supported by any attention layer.");
  EXPECT_EQ(
      std::string(Error::incompatibleLayers(KVCacheStrategyIdentifier::turboQuant(), 2).what()),
      "KV-cache strategy turbo-quant is unsupported by 2 attention layer(s).");
  EXPECT_EQ(std::string(Error::unsupportedLegacyScheme("q9").what()),
            "Unsupported legacy KV-cache scheme: q9.");
  EXPECT_EQ(std::string(Error::invalidSlidingWindow(0).what()),
            "Model sliding-window size must be positive; received 0.");
}

TEST(KVCacheConfiguration, PrecisionsPresetsAndEquality) {
  using Key = TurboQuantKVCacheConfiguration::KeyPrecision;
  using Value = TurboQuantKVCacheConfiguration::ValuePrecision;
  // As a legacy key width, 0 is a real choice and means 16-bit floating point, not an absent
  // value.
  EXPECT_EQ(Key::fromLegacyBitWidth(0), Key::fp16());
  EXPECT_EQ(Key::fromLegacyBitWidth(8), Key::affineEightBit());
  // Widths outside the supported set give no result instead of being rounded to a neighbor such as
  // 4 or 8.
  for (int w : {1, 5, 6, 7, -1, 9}) EXPECT_FALSE(Key::fromLegacyBitWidth(w)) << w;
  // Keys and values have different sets: 8 is valid for keys but not for values.
  EXPECT_FALSE(Value::fromLegacyBitWidth(8));
  EXPECT_EQ(Value::fromLegacyBitWidth(3), Value::threeBit());
  auto full = KVCacheConfiguration::Strategy::fullPrecision();
  // Full precision has no compression to wait for, and its start is reported as 0.
  EXPECT_EQ(full.compressionStart(), 0);
  EXPECT_EQ(full.identifier().rawValue, "full-precision");
  EXPECT_EQ(TurboQuantKVCacheConfiguration::balanced().valuePrecision(), Value::threeBit());
  KVCacheConfiguration a{std::nullopt, full,
                         KVCacheConfiguration::CompatibilityPolicy::allowPartial};
  KVCacheConfiguration b{std::nullopt, full,
                         KVCacheConfiguration::CompatibilityPolicy::requireAllLayers};
  // The two configurations differ in their policy alone, so equality has to include it.
  EXPECT_NE(a, b);
  EXPECT_EQ(AffineKVCacheConfiguration(4, 32, 5), AffineKVCacheConfiguration(4, 32, 5));
}

TEST(KVCacheConfiguration, LegacyResolution) {
  struct Case {
    int size, prefix;
  };
  // The legacy size brings a preserved prefix of 4 tokens, reduced where the capacity is too small
  // for it: the smaller of 4 and size - 1. Size 3 gives 2, size 4 gives 3, and from 5 upwards it
  // stays at 4.
  for (auto [size, prefix] : std::vector<Case>{{1, 0}, {3, 2}, {4, 3}, {5, 4}, {4096, 4}}) {
    auto capacity = params([&](auto& p) { p.maxKVSize = size; }).effectiveKVCacheCapacity();
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->preservedPrefixTokens(), prefix) << size;
  }
  // Zero is an invalid size and not a way to switch the limit off, so asking for the plan throws.
  expectError([] { params([](auto& p) { p.maxKVSize = 0; }).kvCachePlan(); }, Kind::invalidCapacity,
              "KV-cache capacity must be positive; received 0.");
  // The strategy is left at its default, so this typed request concerns capacity alone. It still
  // conflicts with legacy fields that have nothing to do with capacity.
  const auto typed = KVCacheConfiguration{KVCacheConfiguration::Capacity(64, 0)};
  // One legacy field per entry: even the group size or the compression start, set without bits or
  // a scheme, is enough for a conflict with a typed configuration.
  const std::vector<std::function<void(GenerateParameters&)>> conflicts = {
      [](auto& p) { p.kvGroupSize = 32; }, [](auto& p) { p.quantizedKVStart = 1; },
      [](auto& p) { p.maxKVSize = 8; }, [](auto& p) { p.kvBits = 4; },
      [](auto& p) { p.kvScheme = "affine4"; }};
  for (const auto& set : conflicts) {
    // The callback fills in a legacy field first and the typed configuration is added afterwards;
    // the conflict appears on resolving, not on assignment.
    auto p = params(set);
    p.kvCache = typed;
    expectError([&] { p.resolvedKVCacheConfiguration(); }, Kind::conflictingLegacyConfiguration,
                "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.");
  }
  auto onlyTyped = params([&](auto& p) { p.kvCache = typed; });
  EXPECT_EQ(onlyTyped.resolvedKVCacheConfiguration(), typed);
  // The plan remembers which style of settings it came from, and the capacity evaluation further
  // down treats the two styles differently.
  EXPECT_EQ(onlyTyped.kvCachePlan().requestSource, KVCacheRequestSource::typed);
  // Untouched parameters must mean that no cache management was requested, not a configuration
  // with default values.
  EXPECT_EQ(GenerateParameters{}.kvCachePlan(), KVCachePlan::disabled());

  auto legacy = params([](auto& p) { p.maxKVSize = 1024; }).kvCachePlan();
  EXPECT_EQ(legacy.requestSource, KVCacheRequestSource::legacy);
  // A size without bits or a scheme limits the length but leaves the data uncompressed.
  EXPECT_TRUE(legacy.configuration->strategy.isFullPrecision());
  EXPECT_EQ(legacy.configuration->capacity, KVCacheConfiguration::Capacity(1024, 4));

  auto affine = params([](auto& p) {
                  p.kvScheme = "affine4";
                  p.kvGroupSize = 32;
                }).resolvedKVCacheConfiguration();
  // A scheme name decides the group size by itself: affine4 means 64, and the separate legacy
  // value of 32 has no effect.
  EXPECT_EQ(affine->strategy.asAffine()->groupSize(), 64);
  // Both a scheme and a bit width are set. The scheme wins, so the result is the turbo strategy
  // with 0-bit keys and not 8-bit affine.
  auto turbo = params([](auto& p) {
                 p.kvScheme = "turbo0v4";
                 p.kvBits = 8;
               }).resolvedKVCacheConfiguration();
  ASSERT_TRUE(turbo->strategy.asTurboQuant());
  EXPECT_EQ(turbo->strategy.asTurboQuant()->keyPrecision().bitWidth, 0);
  auto varn = params([](auto& p) { p.kvScheme = "varn4v2t64"; }).resolvedKVCacheConfiguration();
  EXPECT_EQ(varn->strategy.asVarianceNormalized()->tileSize(), 64);
  // Names are matched with their case, and an unknown one throws instead of silently running
  // without compression.
  expectError([] { params([](auto& p) { p.kvScheme = "Affine4"; }).kvCachePlan(); },
              Kind::unsupportedLegacyScheme, "Unsupported legacy KV-cache scheme: Affine4.");
  // Legacy numbers pass through the same validating constructors as typed ones, so the error is
  // identical.
  expectError([] { params([](auto& p) { p.kvBits = 7; }).kvCachePlan(); }, Kind::invalidAffineBits,
              "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7.");
  expectError(
      [] {
        params([](auto& p) {
          p.kvBits = 4;
          p.quantizedKVStart = -1;
        }).kvCachePlan();
      },
      Kind::invalidCompressionStart,
      "KV-cache compression start must be non-negative; received -1.");
}

TEST(KVCacheConfiguration, Builders) {
  auto simple = std::dynamic_pointer_cast<KVCacheSimple>(makeAttentionKVCache(std::nullopt));
  ASSERT_TRUE(simple);
  // Without parameters the cache grows without a limit, adding storage in steps of 256.
  EXPECT_EQ(simple->step(), 256);
  auto legacy = std::dynamic_pointer_cast<RotatingKVCache>(
      makeAttentionKVCache(params([](auto& p) { p.maxKVSize = 100; })));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->maxCacheSize(), 100);
  // The prefix follows the legacy rule, the smaller of 4 and 99.
  EXPECT_EQ(legacy->keep(), 4);
  // The origin records that the user asked for this size. Status code can then tell it from a
  // window that belongs to the model.
  EXPECT_EQ(legacy->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  auto typed = params(
      [](auto& p) { p.kvCache = KVCacheConfiguration{KVCacheConfiguration::Capacity(512, 0)}; });

  expectError([] { makeSlidingWindowKVCache(std::nullopt, 0); }, Kind::invalidSlidingWindow,
              "Model sliding-window size must be positive; received 0.");
  // The smallest permitted window is 1, right next to the refused 0.
  auto one = std::dynamic_pointer_cast<RotatingKVCache>(makeSlidingWindowKVCache(std::nullopt, 1));
  EXPECT_EQ(one->maxCacheSize(), 1);
  auto shortened = std::dynamic_pointer_cast<RotatingKVCache>(
      makeSlidingWindowKVCache(params([](auto& p) { p.maxKVSize = 512; }), 1024));
  // A legacy size below the model's window shortens it: the smaller of 512 and 1024.
  EXPECT_EQ(shortened->maxCacheSize(), 512);
  // Even when shortened, the cache still counts as the model's own window and not as a requested
  // capacity.
  EXPECT_EQ(shortened->capacityOrigin(), RotatingKVCache::CapacityOrigin::modelNative);
  // A larger legacy size cannot widen the window, because the smaller of 2048 and 1024 is taken.
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(
                makeSlidingWindowKVCache(params([](auto& p) { p.maxKVSize = 2048; }), 1024))
                ->maxCacheSize(),
            1024);
  // A typed capacity leaves the model's window alone: 512 was requested, yet the size stays 1024.
  // This is the main difference from the legacy field.
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(makeSlidingWindowKVCache(typed, 1024))
                ->maxCacheSize(),
            1024);
  auto conflicting = typed;
  conflicting.kvBits = 4;
  // The builder resolves the parameters itself, so mixed settings are also caught when no plan was
  // requested before.
  expectError([&] { makeSlidingWindowKVCache(conflicting, 1024); },
              Kind::conflictingLegacyConfiguration,
              "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.");
  // With the flag set but no window given, the result is an ordinary growing cache.
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(
      makeHybridAttentionKVCache(std::nullopt, std::nullopt, true)));
  // With the flag off the window is not used, so a 0 that the sliding-window builder refuses
  // passes here.
  EXPECT_NO_THROW(makeHybridAttentionKVCache(std::nullopt, 0, false));
  // The kind functions describe a layer without building the cache, and their values must agree
  // with the builders: a window preserves no prefix, while a legacy size of 100 preserves 4
  // tokens.
  EXPECT_EQ(slidingWindowCacheKind(std::nullopt, 64), CacheLayerKind::rotatingAttention(64, 0));
  EXPECT_EQ(attentionCacheKind(params([](auto& p) { p.maxKVSize = 100; })),
            CacheLayerKind::rotatingAttention(100, 4));
  EXPECT_EQ(hybridAttentionCacheKind(std::nullopt, 8, false),
            CacheLayerKind::attention(std::nullopt));
}

TEST(KVCacheConfiguration, LayerKinds) {
  EXPECT_EQ(cacheLayerKind(KVCacheSimple()), CacheLayerKind::attention(std::nullopt));
  EXPECT_EQ(cacheLayerKind(RotatingKVCache(1024, 4)), CacheLayerKind::rotatingAttention(1024, 4));
  // A composite answers for its children: the rotating child makes it bounded attention with size
  // 512, and the Mamba child adds the state-space property.
  auto hybrid = cacheLayerKind(
      CacheList({std::make_shared<MambaCache>(), std::make_shared<RotatingKVCache>(512, 0)}));
  EXPECT_TRUE(hybrid.isAttention());
  EXPECT_TRUE(hybrid.isBoundedAttention());
  EXPECT_EQ(hybrid.attentionMaxSize(), 512);
  EXPECT_TRUE(hybrid.containsStateSpace());
  // Two growing children make it attention without a bound, so no maximum size is reported.
  auto unbounded = cacheLayerKind(
      CacheList({std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()}));
  EXPECT_TRUE(unbounded.isAttention());
  EXPECT_FALSE(unbounded.isBoundedAttention());
  EXPECT_FALSE(unbounded.attentionMaxSize());
  // An empty composite has no child that could contribute a property, so each question is answered
  // with no.
  auto empty = CacheLayerKind::composite({});
  EXPECT_FALSE(empty.isAttention() || empty.isBoundedAttention() || empty.containsStateSpace());
}

TEST(KVCacheConfiguration, CapacityDisposition) {
  using D = KVCacheStatus::CapacityDisposition;
  using S = KVCacheLayerStatus::CapacitySource;
  // Path and state are the same for every layer built here; the cases vary just the kind and the
  // source of its capacity.
  auto layer = [](CacheLayerKind kind, std::optional<S> source) {
    return KVCacheLayerStatus{{0},          kind,        source, KVCacheLayerStatus::State::active,
                              std::nullopt, std::nullopt};
  };
  // Same size but a different prefix, to show that a typed request compares both numbers.
  const KVCacheConfiguration::Capacity c4096(4096, 4), c4096p0(4096, 0);
  const auto legacy = KVCacheRequestSource::legacy, typed = KVCacheRequestSource::typed;
  // For a legacy request the model's window of 1024 counts as bounded too, because it is no larger
  // than 4096. That makes two applied layers, and the state-space layer is not counted at all.
  EXPECT_EQ(capacityDisposition({layer(CacheLayerKind::rotatingAttention(4096, 4), S::requested),
                                 layer(CacheLayerKind::rotatingAttention(1024, 0), S::modelDefined),
                                 layer(CacheLayerKind::stateSpace(), std::nullopt)},
                                c4096, legacy),
            (KVCacheCapacityOutcome{D::fullyApplied, 2, 0}));
  // Two unbounded layers miss the request, so it is ignored, with 0 applied and 2 missed.
  EXPECT_EQ(capacityDisposition({layer(CacheLayerKind::attention(std::nullopt), S::unbounded),
                                 layer(CacheLayerKind::attention(std::nullopt), S::unbounded)},
                                c4096, legacy),
            (KVCacheCapacityOutcome{D::ignored, 0, 2}));
  // For a typed request the model's window is left out of both counts: it is neither a success nor
  // a miss, and the one remaining layer makes the request fully applied.
  EXPECT_EQ(
      capacityDisposition({layer(CacheLayerKind::rotatingAttention(4096, 0), S::requested),
                           layer(CacheLayerKind::rotatingAttention(1024, 0), S::modelDefined)},
                          c4096p0, typed),
      (KVCacheCapacityOutcome{D::fullyApplied, 1, 0}));
  // The size matches but the prefix is 4 instead of 0, so under a typed request this layer counts
  // as missed.
  EXPECT_EQ(capacityDisposition({layer(CacheLayerKind::rotatingAttention(4096, 4), S::requested)},
                                c4096p0, typed),
            (KVCacheCapacityOutcome{D::ignored, 0, 1}));
  // Without an attention layer there is nothing a capacity could apply to, which is reported
  // differently from being ignored.
  EXPECT_EQ(capacityDisposition({layer(CacheLayerKind::stateSpace(), std::nullopt)}, c4096, legacy),
            (KVCacheCapacityOutcome{D::unsupported, 0, 0}));
  // If no capacity was requested, the unbounded layer is not counted as a miss, and both numbers
  // stay 0.
  EXPECT_EQ(capacityDisposition({layer(CacheLayerKind::attention(std::nullopt), S::unbounded)},
                                std::nullopt, typed),
            (KVCacheCapacityOutcome{D::notRequested, 0, 0}));

  KVCacheStatus status;
  status.layers = {KVCacheLayerStatus{{0},
                                      CacheLayerKind::attention(std::nullopt),
                                      S::unbounded,
                                      KVCacheLayerStatus::State::active,
                                      KVCacheStrategyIdentifier::affine(),
                                      std::nullopt},
                   KVCacheLayerStatus{{1},
                                      CacheLayerKind::attention(std::nullopt),
                                      S::unbounded,
                                      KVCacheLayerStatus::State::active,
                                      std::nullopt,
                                      std::nullopt},
                   KVCacheLayerStatus{{2},
                                      CacheLayerKind::attention(std::nullopt),
                                      S::unbounded,
                                      KVCacheLayerStatus::State::active,
                                      KVCacheStrategyIdentifier::fullPrecision(),
                                      std::nullopt},
                   KVCacheLayerStatus{{3},
                                      CacheLayerKind::attention(std::nullopt),
                                      S::unbounded,
                                      KVCacheLayerStatus::State::pending,
                                      KVCacheStrategyIdentifier::affine(),
                                      std::nullopt}};
  // Three layers are active and three carry a strategy, yet the count is 2, so neither property
  // alone decides it. The full-precision entry shows that a resolved strategy does not have to
  // mean compression.
  EXPECT_EQ(status.compressedLayerCount(), 2);
  EXPECT_EQ(status.pendingLayerCount(), 1);
  // Four layers of the same attention kind do not form a hybrid model, however much their states
  // and strategies differ.
  EXPECT_FALSE(status.isHybrid());
}

// Each case carries its payload as given, and its text quotes it.
TEST(KVCacheConfiguration, ErrorPayloads) {
  struct Case {
    Error error;
    Kind kind;
    // Integers stand in the order of the factory's arguments, for example prefix before capacity
    // in {9, 8}.
    std::vector<int> values;
    // Holds the raw strategy name for the errors that concern a strategy; a layer count goes into
    // the integers instead.
    std::string text;
    std::string message;
  };
  const auto varn = KVCacheStrategyIdentifier::varianceNormalized();
  // The factories check nothing themselves, so values such as -3 must come back unchanged both in
  // the payload and in the message.
  const std::vector<Case> cases = {
      {Error::invalidCapacity(-3),
       Kind::invalidCapacity,
       {-3},
       "",
       "KV-cache capacity must be positive; received -3."},
      {Error::invalidPreservedPrefix(9, 8),
       Kind::invalidPreservedPrefix,
       {9, 8},
       "",
       "Preserved prefix 9 must be non-negative and smaller than capacity 8."},
      {Error::invalidGroupSize(-64),
       Kind::invalidGroupSize,
       {-64},
       "",
       "KV-cache group size must be positive; received -64."},
      {Error::unsupportedLegacyScheme(""),
       Kind::unsupportedLegacyScheme,
       {},
       "",
       "Unsupported legacy KV-cache scheme: ."},
      {Error::incompatibleCapacity(4096, 1),
       Kind::incompatibleCapacity,
       {4096, 1},
       "",
       "KV-cache capacity 4096 is not realized by 1 attention layer(s)."},
      {Error::noCompatibleLayers(varn),
       Kind::noCompatibleLayers,
       {},
       "variance-normalized",
       "KV-cache strategy variance-normalized is not supported by any attention layer."},
      {Error::incompatibleLayers(KVCacheStrategyIdentifier::fullPrecision(), 3),
       Kind::incompatibleLayers,
       {3},
       "full-precision",
       "KV-cache strategy full-precision is unsupported by 3 attention layer(s)."},
      {Error::conflictingLegacyConfiguration(),
       Kind::conflictingLegacyConfiguration,
       {},
       "",
       "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."},
  };
  // The streamed message names the failing case, because the line number would be the same for all
  // of them.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.values(), c.values) << c.message;
    EXPECT_EQ(c.error.text(), c.text) << c.message;
    EXPECT_EQ(c.error.errorDescription(), c.message);
  }
  EXPECT_EQ(KVCacheStrategyIdentifier::turboQuant().rawValue, "turbo-quant");
  EXPECT_EQ(KVCacheStrategyIdentifier::affine().rawValue, "affine");
  const auto vn = VarianceNormalizedKVCacheConfiguration::memoryFirst();
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments. The vector compares five getters in one step, in the order of the constructor.
  EXPECT_EQ((std::vector<int>{vn.keyBits(), vn.valueBits(), vn.tileSize(), vn.sinkhornIterations(),
                              vn.compressionStart()}),
            (std::vector<int>{4, 2, 128, 8, 0}));
  // The presets differ in their key precision: memory first takes 8-bit keys, while quality first
  // uses width 0, which stands for 16-bit floating point.
  EXPECT_EQ(TurboQuantKVCacheConfiguration::memoryFirst().keyPrecision().bitWidth, 8);
  EXPECT_EQ(TurboQuantKVCacheConfiguration::qualityFirst().keyPrecision().bitWidth, 0);
  EXPECT_EQ(AffineKVCacheConfiguration::eightBit(), AffineKVCacheConfiguration(8, 64, 0));
  // The strategy passes on the start of the configuration it wraps, 7 here, whereas full precision
  // reports 0.
  EXPECT_EQ(KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(4, 64, 7))
                .compressionStart(),
            7);
}
