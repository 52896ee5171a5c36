// Prompt-cache files holding compressed caches: real caches round-trip, and crafted layers whose
// settings, offsets, element types or shapes disagree are refused with the reader's error
// instead of reaching a cache that would read past its arrays.

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"
#include "VantrelCommon/cache/tests/CompressedCacheTestSupport.h"

using namespace VantrelCommon;
namespace mx = mlx::core;
using compressedtest::tempFile;

namespace {

// Writes exactly the arrays and strings it is given under a compressed class name.
class CraftedTurbo : public TurboQuantKVCacheInterface {
 public:
  // Nothing is checked here, so arrays and strings that contradict each other reach the file
  // unchanged and the reader is the one to refuse them.
  CraftedTurbo(std::vector<mx::array> arrays, std::vector<std::string> meta)
      : arrays_(std::move(arrays)), meta_(std::move(meta)) {}
  bool isCompressed() const override { return true; }
  // Saving and loading do not need attention, so the query is returned just to satisfy the
  // interface.
  mx::array compressedAttention(const mx::array& q, const mx::array&, const mx::array&, float,
                                const AttentionMaskMode&) override {
    return q;
  }
  std::vector<mx::array> state() const override { return arrays_; }
  std::vector<std::string> metaState() const override { return meta_; }
  KVCachePtr copy() const override { return std::make_shared<CraftedTurbo>(*this); }

 private:
  std::vector<mx::array> arrays_;
  std::vector<std::string> meta_;
};

// The counterpart for variance-normalized layers: it reports the given arrays and strings as its
// state, whether or not they agree, and its attention merely returns the query.
class CraftedVarianceNormalized : public VarianceNormalizedKVCacheInterface {
 public:
  CraftedVarianceNormalized(std::vector<mx::array> arrays, std::vector<std::string> meta)
      : arrays_(std::move(arrays)), meta_(std::move(meta)) {}
  mx::array updateAndAttend(const mx::array& q, const mx::array&, const mx::array&, float,
                            const AttentionMaskMode&) override {
    return q;
  }
  std::vector<mx::array> state() const override { return arrays_; }
  std::vector<std::string> metaState() const override { return meta_; }
  KVCachePtr copy() const override { return std::make_shared<CraftedVarianceNormalized>(*this); }

 private:
  std::vector<mx::array> arrays_;
  std::vector<std::string> meta_;
};

// Saves the cache as the only layer of a file and returns what the reader builds from it. Every
// call uses the same file name, so a result has to be loaded before the next save, as happens
// here.
KVCachePtr roundTrip(const KVCachePtr& cache) {
  const auto file = tempFile("layer.safetensors");
  savePromptCache(file, {cache});
  return loadPromptCache(file).first.at(0);
}

// Returns the reader's message, or "accepted" when the layer loads. Only KVCacheError is caught:
// any other exception leaves the helper and fails the test, so a refusal has to come from the
// reader's own checks.
std::string refusal(const KVCachePtr& cache) {
  try {
    roundTrip(cache);
  } catch (const KVCacheError& e) {
    return e.what();
  }
  return "accepted";
}

// Stands for packed codes, which are stored as 32-bit words.
mx::array u32(mx::Shape shape) {
  return mx::zeros(shape, mx::uint32);
}
// Ones, not zeros, because these arrays also serve as norms and scales, and a key scale of zeros
// is itself one of the refused cases.
mx::array f32(mx::Shape shape) {
  return mx::ones(shape, mx::float32);
}

}  // namespace

TEST(CompressedPromptCache, RealCachesRoundTrip) {
  // One round for each key mode: 0 keeps raw keys, 8 uses affine keys and 3 uses a codebook.
  for (int keyBits : {0, 8, 3}) {
    auto turbo = std::make_shared<TurboQuantKVCache>(4, keyBits, 4, 42, 64);
    mx::array k = mx::random::normal({1, 2, 9, 64}, mx::random::key(1));
    turbo->update(k, k);
    // Appends one position to the 9 already held and compresses them, which gives the offset of 10
    // expected below.
    turbo->compressedAttention(mx::ones({1, 2, 1, 64}), mx::ones({1, 2, 1, 64}),
                               mx::ones({1, 2, 1, 64}), 1.0f, AttentionMaskMode::none());
    auto restored = std::dynamic_pointer_cast<TurboQuantKVCache>(roundTrip(turbo));
    ASSERT_TRUE(restored) << keyBits;
    EXPECT_TRUE(restored->isCompressed());
    EXPECT_EQ(restored->offset(), 10);
    EXPECT_EQ(restored->state().size(), turbo->state().size());
  }
  // No attention step follows this update, so the layer is saved raw and must come back raw.
  auto raw = std::make_shared<TurboQuantKVCache>(4, 4, 4, 42, 64);
  raw->update(mx::ones({1, 2, 3, 64}), mx::ones({1, 2, 3, 64}));
  EXPECT_FALSE(std::static_pointer_cast<TurboQuantKVCache>(roundTrip(raw))->isCompressed());
  // A cache that never received a position has no arrays, and it must still load with offset 0.
  auto empty = roundTrip(std::make_shared<TurboQuantKVCache>(4, 4, 4, 42, 64));
  EXPECT_EQ(empty->offset(), 0);
}

TEST(CompressedPromptCache, TurboQuantLayersAreCheckedAgainstTheirMode) {
  const std::string settings = "Corrupt prompt cache: invalid TurboQuantKVCache settings.";
  const std::string state = "Corrupt prompt cache: invalid TurboQuantKVCache state.";
  const std::string offset = "Corrupt prompt cache: invalid TurboQuantKVCache offset.";
  // Builds the five settings strings in file order: the offset, a fixed 4, the key bits, the value
  // bits and the seed.
  auto meta = [](const std::string& off, int keyBits, int valueBits,
                 const std::string& seed = "42") {
    return std::vector<std::string>{off, "4", std::to_string(keyBits), std::to_string(valueBits),
                                    seed};
  };
  // Codebook keys and values, 4 bits at width 64: 8 words per vector.
  auto codebook = [&](mx::Shape keyWords, mx::Shape keyNorms) {
    return std::vector<mx::array>{u32(keyWords), f32(keyNorms), u32({1, 2, 5, 8}), f32({1, 2, 5})};
  };
  struct Case {
    const char* what;
    std::vector<mx::array> arrays;
    std::vector<std::string> meta;
    std::string error;
  };
  // The largest 64-bit value is refused as a seed when the values are coded, while the default 42
  // passes with the same bits.
  const uint64_t noValueSeed = std::numeric_limits<uint64_t>::max();
  // Most rows break one rule of an otherwise plausible layer. The head width follows from the
  // packed words: 8 words at 4 bits give 8 * 32 / 4 = 64 entries, so 40 words would give 320,
  // which does not match the keys. At 8 bits, 16 words again give 64 entries, and they take one
  // scale for a group of 64, so two scales do not fit. A raw width of 80 is no multiple of that
  // group. An offset of 9 exceeds the 5 stored positions.
  std::vector<Case> cases = {
      {"value codec without a seed", {}, meta("0", 4, 4, std::to_string(noValueSeed)), settings},
      {"key bits of no mode", {}, meta("0", 5, 4), settings},
      {"value bits outside 2 ... 4", {}, meta("0", 4, 8), settings},
      {"offset without arrays", {}, meta("3", 4, 4), offset},
      {"offset that is not a number", {}, meta("x", 4, 4), offset},
      {"offset beyond the stored positions", codebook({1, 2, 5, 8}, {1, 2, 5}), meta("9", 4, 4),
       state},
      {"codes as floats",
       {f32({1, 2, 5, 8}), f32({1, 2, 5}), u32({1, 2, 5, 8}), f32({1, 2, 5})},
       meta("5", 4, 4),
       state},
      {"norms of other positions", codebook({1, 2, 5, 8}, {1, 2, 4}), meta("5", 4, 4), state},
      {"packed widths of no head width",
       {u32({1, 2, 5, 8}), f32({1, 2, 5}), u32({1, 2, 5, 40}), f32({1, 2, 5})},
       meta("5", 4, 4),
       state},
      {"codebook state in a raw-key cache", codebook({1, 2, 5, 8}, {1, 2, 5}), meta("5", 0, 4),
       state},
      {"key scale of another width",
       {u32({1, 2, 5, 8}), f32({1, 2, 5}), u32({1, 2, 5, 8}), f32({1, 2, 5}), f32({32})},
       meta("5", 4, 4),
       state},
      {"key scale outside its clip",
       {u32({1, 2, 5, 8}), f32({1, 2, 5}), u32({1, 2, 5, 8}), f32({1, 2, 5}),
        mx::zeros({64}, mx::float32)},
       meta("5", 4, 4),
       state},
      {"affine scales of another group",
       {u32({1, 2, 5, 16}), f32({1, 2, 5, 2}), f32({1, 2, 5, 2}), u32({1, 2, 5, 8}),
        f32({1, 2, 5})},
       meta("5", 8, 4),
       state},
      {"affine biases of another type",
       {u32({1, 2, 5, 16}), f32({1, 2, 5, 1}), mx::ones({1, 2, 5, 1}, mx::float16),
        u32({1, 2, 5, 8}), f32({1, 2, 5})},
       meta("5", 8, 4),
       state},
      {"raw keys as integers",
       {mx::ones({1, 2, 5, 64}, mx::int32), f32({1, 2, 5, 64})},
       meta("5", 0, 4),
       state},
      {"raw keys and values of other widths",
       {f32({1, 2, 5, 192}), f32({1, 2, 5, 128})},
       meta("5", 4, 4),
       state},
      {"raw affine keys of a width without a group",
       {f32({1, 2, 5, 80}), f32({1, 2, 5, 80})},
       meta("5", 8, 4),
       state},
      {"head width beyond the caches'",
       {f32({1, 1, 1, 4096}), f32({1, 1, 1, 4096})},
       meta("1", 4, 4),
       state},
      {"compressed raw keys of another width",
       {f32({1, 2, 5, 32}), u32({1, 2, 5, 8}), f32({1, 2, 5})},
       meta("5", 0, 4),
       state},
  };
  for (const auto& c : cases) {
    // A fresh file is written for each row, and its description is printed on failure, since many
    // rows expect the same message.
    EXPECT_EQ(refusal(std::make_shared<CraftedTurbo>(c.arrays, c.meta)), c.error) << c.what;
  }
  // Without the seed there are only four strings. The count is refused with a message of its own,
  // different from the three above.
  EXPECT_EQ(refusal(std::make_shared<CraftedTurbo>(codebook({1, 2, 5, 8}, {1, 2, 5}),
                                                   std::vector<std::string>{"5", "4", "4", "4"})),
            "Invalid TurboQuantKVCache metaState");
  // The same layout with consistent values is taken.
  EXPECT_EQ(
      refusal(std::make_shared<CraftedTurbo>(codebook({1, 2, 5, 8}, {1, 2, 5}), meta("5", 4, 4))),
      "accepted");
}

TEST(CompressedPromptCache, VarianceNormalizedTilesAreCheckedAgainstTheSettings) {
  const std::string state = "Corrupt prompt cache: invalid VarianceNormalizedKVCache state.";
  // A real tile of 32 positions at width 64, with 4-bit keys and 2-bit values, supplies shapes
  // that agree with each other. The crafted cases start from these arrays.
  auto tile = makeTileRecord(mx::random::normal({1, 2, 32, 64}, mx::random::key(1)),
                             mx::random::normal({1, 2, 32, 64}, mx::random::key(2)), {32, 4, 2, 8});
  auto arrays = tileRecord(tile, 0).arrays();
  // In order: tile size, offset, the three remaining tile settings, the number of tiles and the
  // tail length. The offset must fit the rest: 1 tile * 32 + 0 = 32.
  const std::vector<std::string> oneTile = {"32", "32", "4", "2", "8", "1", "0"};
  EXPECT_EQ(refusal(std::make_shared<CraftedVarianceNormalized>(arrays, oneTile)), "accepted");
  struct Case {
    const char* what;
    size_t index;
    mx::array replacement;
  };
  // Each case names the array to replace by its index in the tile record. Key codes are stored
  // with the head dimension as rows: 64 rows of 32 positions, and 32 * 4 / 32 = 4 words per row,
  // so 8 words would mean 8 bits. Values keep positions as rows: 64 * 2 / 32 = 4 words. This is
  // also why the key column scales cover 32 entries and the value column scales 64.
  for (const Case& c :
       {Case{"key codes of other bits", 0, u32({1, 2, 64, 8})},
        Case{"key codes as floats", 0, f32({1, 2, 64, 4})},
        Case{"key scales of other rows", 1, f32({1, 2, 32, 1})},
        Case{"column scales of another tile", 3, f32({1, 2, 1, 64})},
        Case{"value codes of other heads", 4, u32({1, 1, 32, 4})},
        Case{"value scales of another group", 5, f32({1, 2, 32, 2})},
        Case{"value column scales of an unsupported width", 7, f32({1, 2, 1, 80})}}) {
    // Every case changes a new copy of the accepted arrays, so the replaced array alone can cause
    // the refusal.
    auto crafted = arrays;
    crafted[c.index] = c.replacement;
    EXPECT_EQ(refusal(std::make_shared<CraftedVarianceNormalized>(crafted, oneTile)), state)
        << c.what;
  }
  // No full tile and 5 positions in the tail, which are stored as plain float keys and values. The
  // offset is 0 * 32 + 5 = 5.
  const std::vector<std::string> tail = {"32", "5", "4", "2", "8", "0", "5"};
  EXPECT_EQ(refusal(std::make_shared<CraftedVarianceNormalized>(
                std::vector<mx::array>{f32({1, 2, 5, 64}), f32({1, 2, 5, 64})}, tail)),
            "accepted");
  // The keys hold the 5 positions the strings announce, but the values hold only 4.
  EXPECT_EQ(refusal(std::make_shared<CraftedVarianceNormalized>(
                std::vector<mx::array>{f32({1, 2, 5, 64}), f32({1, 2, 4, 64})}, tail)),
            state);
  // The positions agree here, and only the value width of 80 is refused.
  EXPECT_EQ(refusal(std::make_shared<CraftedVarianceNormalized>(
                std::vector<mx::array>{f32({1, 2, 5, 64}), f32({1, 2, 5, 80})}, tail)),
            state);
  // The shapes match the accepted tail, so the integer type of the keys is the only reason left to
  // refuse it.
  EXPECT_EQ(
      refusal(std::make_shared<CraftedVarianceNormalized>(
          std::vector<mx::array>{mx::ones({1, 2, 5, 64}, mx::int32), f32({1, 2, 5, 64})}, tail)),
      state);
}
