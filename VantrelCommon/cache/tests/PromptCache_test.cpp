/*
 * Exercises saving prompt caches to safetensors files and loading them back, together with the
 * refusals on both sides. A test writes a file through savePromptCache, or through the fixture's
 * raw helper when the contents must differ from what the writer produces, then loads it and
 * compares types, offsets, metadata strings and stored positions. Metadata keys are dotted paths:
 * a leading 0 carries a layer's own strings, 1 carries user metadata and model state, and 2
 * carries the class name. Error texts are compared literally, so rewording a message breaks these
 * tests. The last tests need no file and check the prepare/finalize wrapper and the continuation
 * errors.
 */
#include "VantrelCommon/cache/PromptCache.h"

#include <gtest/gtest.h>
#include <mlx/io/load.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/PromptCacheTrimming.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"
#include "test-support/EndedProcess.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// Gives each file test its own directory, so a test may list that directory and treat whatever it
// finds there as the result of its own saves.
class PromptCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the test binary apart, and the test name keeps tests
    // within one run apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kvcache-prompt-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the tree recursively, which also clears the pipes, links and subdirectories some tests
  // create.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Repeated calls with the same name give the same path, so a test can save, reload and overwrite
  // one file without keeping the string.
  std::string path(const std::string& name = "cache.safetensors") const {
    return (dir_ / name).string();
  }

  // Writes arrays and metadata as they stand, bypassing the writer's checks.
  std::string raw(const std::unordered_map<std::string, mx::array>& arrays,
                  const std::unordered_map<std::string, std::string>& metadata) {
    // The counter gives successive calls distinct names, raw-0, raw-1 and so on, so several files
    // built in one test do not overwrite each other.
    auto p = path("raw-" + std::to_string(counter_++));
    mx::save_safetensors(std::make_shared<mx::io::FileWriter>(p), arrays, metadata);
    return p;
  }

  // Passes only when loading throws a KVCacheError whose text equals the expected one in full.
  // Another exception type is not caught here and ends the calling test as a failure.
  void expectLoadError(const std::string& file, const std::string& text) {
    try {
      loadPromptCacheSnapshot(file);
      // Reached when the load succeeds. ADD_FAILURE records this and carries on, so a table of
      // cases still runs to its end.
      ADD_FAILURE() << "expected: " << text;
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }

  std::filesystem::path dir_;
  int counter_ = 0;
};

// Builds an array for positions 0 up to the given count, tagged with a layer number that
// positionsOf takes again when decoding. Different tags for keys and values let a test notice if
// the two were swapped.
mx::array kv(int positions, int layer = 0, int dim = 64) {
  return encoded(0, positions, layer, 1, 2, dim);
}

}  // namespace

TEST_F(PromptCacheFile, EmptyGrowingCacheWritesOnlyItsPlaceholder) {
  savePromptCache(path(), {std::make_shared<KVCacheSimple>()});
  // Reads the file with the plain safetensors loader, so the layout itself is checked and not just
  // that the writer and reader agree with each other.
  auto [arrays, metadata] = mx::load_safetensors(path());
  EXPECT_TRUE(arrays.empty());
  // The layer holds no arrays, yet its one empty string is still written under 0.0.0, and 2.0
  // names the class as KVCache although the C++ type is KVCacheSimple.
  EXPECT_EQ(metadata,
            (std::unordered_map<std::string, std::string>{{"0.0.0", ""}, {"2.0", "KVCache"}}));
  auto snapshot = loadPromptCacheSnapshot(path());
  ASSERT_EQ(snapshot.cache.size(), 1u);
  EXPECT_EQ(typeid(*snapshot.cache[0]), typeid(KVCacheSimple));
  EXPECT_TRUE(snapshot.metadata.empty());
  // With no model state in the file the optional must come back unset, not as a present but empty
  // state.
  EXPECT_FALSE(snapshot.state);
}

TEST_F(PromptCacheFile, EveryClassRoundTrips) {
  auto simple = std::make_shared<KVCacheSimple>();
  // Keys carry tag 1 and values tag 2; the check on state()[1] further down decodes with 2 and so
  // proves that the values came back as values.
  simple->update(kv(10, 1), kv(10, 2));
  auto rotating = std::make_shared<RotatingKVCache>(8, 2, 4);
  // Eleven single-position updates overrun the capacity of 8, so the saved buffer has already
  // started replacing old positions and its storage order matters.
  for (int t = 0; t < 11; ++t) rotating->update(encoded(t, 1), encoded(t, 1));
  auto quantized = std::make_shared<QuantizedKVCache>(64, 4);
  quantized->updateQuantized(kv(5), kv(5));
  auto chunked = std::make_shared<ChunkedKVCache>(256);
  chunked->update(kv(300), kv(300));
  // Trimming has to follow the update: 300 positions against a chunk size of 256 drop the first
  // 300 - 256 = 44, which gives the file a nonzero start position to carry.
  chunked->maybeTrimFront();
  auto mamba = std::make_shared<MambaCache>(std::vector<int>{1});
  // Slot 0 stays empty, so the file holds one array for this layer and its metadata must tell
  // which slot that array belongs to. The ArraysCache below does the same with slot 2 of 3.
  mamba->setSlot(1, mx::ones({1, 3}));
  auto arrays = std::make_shared<ArraysCache>(3);
  arrays->setSlot(2, mx::ones({1, 2}));
  auto inner = std::make_shared<KVCacheSimple>();
  inner->update(kv(3, 5), kv(3, 6));
  // The list mixes an empty child, a filled child and a nested list, so restoring it has to hand
  // the stored arrays to the right child and recurse for the inner list.
  auto list = std::make_shared<CacheList>(KVCacheList{
      std::make_shared<MambaCache>(), inner,
      std::make_shared<CacheList>(KVCacheList{std::make_shared<RotatingKVCache>(4, 0)})});
  // The order fixes the indexes used below: 0 is the plain cache, 1 the rotating one, 3 the
  // chunked one and 6 the list.
  KVCacheList caches = {simple, rotating, quantized, chunked, mamba, arrays, list};
  // The key a.b contains the separator of the dotted paths, so the reader must join the remaining
  // parts again to give it back.
  savePromptCache(path(), caches, {{"model", "m"}, {"a.b", "x"}});
  auto [restored, metadata] = loadPromptCache(path());
  EXPECT_EQ(metadata, (PromptCacheMetadata{{"model", "m"}, {"a.b", "x"}}));
  // Must stop the test on a mismatch, because the loop below indexes restored by the size of
  // caches.
  ASSERT_EQ(restored.size(), caches.size());
  for (size_t i = 0; i < caches.size(); ++i) {
    // typeid demands the exact class, where a dynamic cast would also accept a class derived from
    // the expected one.
    EXPECT_EQ(typeid(*restored[i]), typeid(*caches[i])) << i;
    EXPECT_EQ(restored[i]->offset(), caches[i]->offset()) << i;
    EXPECT_EQ(restored[i]->metaState(), caches[i]->metaState()) << i;
    EXPECT_EQ(restored[i]->state().size(), caches[i]->state().size()) << i;
  }
  EXPECT_EQ(positionsOf(restored[0]->state()[1], 2), range(0, 10));
  // Compares with the live cache and not with a range, since a rotating buffer that has overrun
  // its capacity need not hold its positions in ascending order.
  EXPECT_EQ(positionsOf(restored[1]->state()[0]), positionsOf(rotating->state()[0]));
  EXPECT_EQ(std::static_pointer_cast<ChunkedKVCache>(restored[3])->startPosition(), 44);
  // The 256 positions left after trimming run from 44 up to but not including 300.
  EXPECT_EQ(positionsOf(restored[3]->state()[0]), range(44, 300));
  auto restoredList = std::static_pointer_cast<CacheList>(restored[6]);
  // Child 1 was filled with keys tagged 5, so decoding with that tag shows that the empty
  // MambaCache before it did not take its arrays.
  EXPECT_EQ(positionsOf(restoredList->caches()[1]->state()[0], 5), range(0, 3));
  EXPECT_EQ(typeid(*restoredList->caches()[2]), typeid(CacheList));
}

TEST_F(PromptCacheFile, ModelStateIsStoredUnderReservedKeys) {
  LMOutput::State state;
  // b is set before a on purpose: the checks below expect a at index 0, so entries are stored in
  // key order and not in the order they were set.
  state.set(LMOutput::Key<mx::array>("b"), mx::array({2.0f}));
  state.set(LMOutput::Key<mx::array>("a"), mx::array({1.0f}));
  savePromptCache(path(), {std::make_shared<KVCacheSimple>()}, {{"u", "v"}}, state);
  auto [arrays, metadata] = mx::load_safetensors(path());
  // Tensor 0 must be the value 1.0 stored under a, matching the key recorded at
  // 1.__brevan_state_0_key.
  EXPECT_EQ(test_support::floatValues(arrays.at("__brevan_state_tensor_0")),
            std::vector<float>{1.0f});
  EXPECT_EQ(metadata.at("1.__brevan_state_0_key"), "a");
  EXPECT_EQ(metadata.at("1.__brevan_state_count"), "2");
  EXPECT_EQ(metadata.at("1.__brevan_state_version"), "1");
  // The first layer's class name gets a marker prefix when state is stored. A reader that knows
  // only plain class names would meet an unknown class instead of silently dropping the state.
  EXPECT_EQ(metadata.at("2.0"), "__brevan_state_v1__:KVCache");
  auto snapshot = loadPromptCacheSnapshot(path());
  ASSERT_TRUE(snapshot.state);
  EXPECT_EQ(test_support::floatValues(*snapshot.state->get(LMOutput::Key<mx::array>("b"))),
            std::vector<float>{2.0f});
  // The bookkeeping entries share the leading 1 with user metadata and must be filtered out,
  // leaving just the caller's u.
  EXPECT_EQ(snapshot.metadata, (PromptCacheMetadata{{"u", "v"}}));
  // loadPromptCache returns only the caches and the metadata, so it has no way to hand back the
  // state and must refuse the file.
  try {
    loadPromptCache(path());
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(
        e.what(),
        "Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
  }
}

TEST_F(PromptCacheFile, WriterRefusals) {
  LMOutput::State state;
  state.set(LMOutput::Key<mx::array>("a"), mx::array({1.0f}));
  // Compares only the start of the message, up to the length of the expected text, so a case may
  // leave out whatever wording follows.
  auto expectWriteError = [&](const KVCacheList& caches, const PromptCacheMetadata& metadata,
                              const std::optional<LMOutput::State>& s, const std::string& text) {
    try {
      savePromptCache(path("refused"), caches, metadata, s);
      ADD_FAILURE() << text;
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text);
    }
  };
  // State without a cache is refused; the marker that announces it is a prefix on a layer's class
  // name, and here there is no layer to carry it.
  expectWriteError({}, {}, state, "Model state requires at least one prompt cache");
  expectWriteError({std::make_shared<KVCacheSimple>()}, {{"__brevan_state_x", "1"}}, std::nullopt,
                   "User metadata uses the reserved prompt cache state namespace");
  // Reading splits a key at its dots and drops empty parts, so a..b would return as a.b, and a key
  // of nothing but dots would vanish. The writer refuses such keys up front.
  for (const char* key : {"", "a..b", ".a", "a.", "..."}) {
    expectWriteError({std::make_shared<KVCacheSimple>()}, {{key, "1"}}, std::nullopt,
                     std::string("User metadata key '") + key + "' cannot be read back");
  }
  // The reserved prefix ends in an underscore, so the bare word __brevan_state is still an
  // ordinary user key.
  EXPECT_NO_THROW(
      savePromptCache(path("ok"), {std::make_shared<KVCacheSimple>()}, {{"__brevan_state", "1"}}));
}

TEST_F(PromptCacheFile, UserMetadataKeysAsTheReaderSplitsThem) {
  auto file = raw(
      {}, {{"0.0.0", ""}, {"2.0", "KVCache"}, {"1.a..b", "x"}, {"1.", "gone"}, {"1...", "gone"}});
  // 1.a..b splits into 1, a and b and comes back as a.b, while 1. and 1... leave no part after the
  // 1 and yield no entry.
  EXPECT_EQ(loadPromptCacheSnapshot(file).metadata, (PromptCacheMetadata{{"a.b", "x"}}));
}

// Each corrupt file fails with its own text and never stops the process.
TEST_F(PromptCacheFile, CorruptFiles) {
  // The smallest valid description of one empty plain cache. Cases start from it so that what they
  // add or change is what makes the file corrupt.
  const auto simpleMeta =
      std::unordered_map<std::string, std::string>{{"0.0.0", ""}, {"2.0", "KVCache"}};
  // Returns a changed copy of simpleMeta, in which an extra entry replaces one under the same key.
  // For example, an extra 0.0.0 of x overwrites the empty placeholder and leaves 2.0 as KVCache.
  auto with = [&](std::unordered_map<std::string, std::string> extra) {
    auto m = simpleMeta;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // One corrupt file: the arrays and metadata go to raw unchanged, and text is the complete
  // expected message.
  struct Case {
    std::unordered_map<std::string, mx::array> arrays;
    std::unordered_map<std::string, std::string> metadata;
    std::string text;
  };
  const std::string c = "Corrupt prompt cache: ";
  // Cases vary array keys, layer strings, class names and state entries. For RotatingKVCache the
  // second string is the capacity, so 0 there is refused, and strings 5 and 6 are the optional
  // capacity origin and wrapped flag. For QuantizedKVCache the second is the offset, so 9 without
  // arrays is an offset without storage. The last case claims 1000000000000 state entries but has
  // a key for entry 0 alone; the reader must stop at index 1 instead of trusting the count.
  std::vector<Case> cases = {
      {{}, with({{"2.1", "KVCache"}, {"0.2.0", ""}}), "Mismatch in cache counts"},
      {{{"0.0.1", kv(1)}}, simpleMeta, c + "invalid array key '0.0.1'."},
      {{{"5.0", kv(1)}}, simpleMeta, c + "invalid array key '5.0'."},
      {{{"x.0", kv(1)}}, simpleMeta, c + "invalid array key 'x.0'."},
      {{{"0.0", kv(1)}, {"0.2", kv(1)}},
       simpleMeta,
       c + "cache 0 has non-contiguous array indices."},
      {{},
       with({{"0.0.0", "x"}}),
       c + "KVCacheSimple metadata must contain its single empty placeholder."},
      {{{"0.0", kv(1)}}, simpleMeta, c + "invalid KVCacheSimple state or metadata shape."},
      {{{"0.0", kv(1)}, {"0.1", mx::zeros({1, 2, 3})}},
       simpleMeta,
       c + "invalid KVCacheSimple state or metadata shape."},
      {{{"0.0", kv(2)}, {"0.1", kv(3)}},
       simpleMeta,
       c + "KVCacheSimple keys and values do not agree."},
      {{},
       {{"0.0.0", "0"},
        {"0.0.1", "8"},
        {"0.0.2", "4"},
        {"0.0.3", "0"},
        {"0.0.4", "0"},
        {"0.0.5", "native"},
        {"2.0", "RotatingKVCache"}},
       c + "invalid RotatingKVCache capacity origin 'native'."},
      {{},
       {{"0.0.0", "0"},
        {"0.0.1", "8"},
        {"0.0.2", "4"},
        {"0.0.3", "0"},
        {"0.0.4", "0"},
        {"0.0.5", "requested"},
        {"0.0.6", "maybe"},
        {"2.0", "RotatingKVCache"}},
       c + "invalid RotatingKVCache wrapped flag 'maybe'."},
      {{},
       {{"0.0.0", "0"},
        {"0.0.1", "8.5"},
        {"0.0.2", "4"},
        {"0.0.3", "0"},
        {"0.0.4", "0"},
        {"2.0", "RotatingKVCache"}},
       c + "RotatingKVCache metadata must contain integers."},
      {{},
       {{"0.0.0", "0"},
        {"0.0.1", "0"},
        {"0.0.2", "4"},
        {"0.0.3", "0"},
        {"0.0.4", "0"},
        {"2.0", "RotatingKVCache"}},
       c + "invalid RotatingKVCache positions."},
      {{{"0.0", kv(8)}, {"0.1", kv(8)}},
       {{"0.0.0", "2"},
        {"0.0.1", "8"},
        {"0.0.2", "4"},
        {"0.0.3", "20"},
        {"0.0.4", "9"},
        {"2.0", "RotatingKVCache"}},
       c + "invalid RotatingKVCache positions."},
      {{},
       {{"0.0.0", "256"},
        {"0.0.1", "0"},
        {"0.0.2", "48"},
        {"0.0.3", "4"},
        {"2.0", "QuantizedKVCache"}},
       c + "invalid QuantizedKVCache settings."},
      {{},
       {{"0.0.0", "256"},
        {"0.0.1", "9"},
        {"0.0.2", "64"},
        {"0.0.3", "4"},
        {"2.0", "QuantizedKVCache"}},
       c + "QuantizedKVCache offset without storage."},
      {{},
       {{"0.0.0", "x"}, {"0.0.1", "0"}, {"2.0", "ChunkedKVCache"}},
       c + "ChunkedKVCache metadata must contain integers."},
      {{},
       {{"0.0.0", "-5"}, {"0.0.1", "0"}, {"2.0", "ChunkedKVCache"}},
       c + "invalid ChunkedKVCache positions."},
      {{},
       {{"0.0.0", "1"},
        {"0.0.1", "2"},
        {"0.0.2", "3"},
        {"0.0.3", "4"},
        {"0.0.4", "5"},
        {"0.0.5", "6"},
        {"0.0.6", "7"},
        {"0.0.7", "8"},
        {"2.0", "VarianceNormalizedKVCache"}},
       c + "VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values."},
      {{},
       {{"0.0.0", "64"},
        {"0.0.1", "64"},
        {"0.0.2", "4"},
        {"0.0.3", "4"},
        {"0.0.4", "8"},
        {"0.0.5", "0"},
        {"0.0.6", "64"},
        {"2.0", "VarianceNormalizedKVCache"}},
       c + "invalid VarianceNormalizedKVCache metadata."},
      {{},
       {{"0.0.0", "0"}, {"0.0.1", "x"}, {"2.0", "TurboQuantKVCache"}},
       "Invalid TurboQuantKVCache metaState"},
      {{},
       {{"0.0.0", "2"},
        {"0.0.1", "KVCache"},
        {"0.0.2", "2"},
        {"0.0.3", "1"},
        {"0.0.4", ""},
        {"0.0.5", "MambaCache"},
        {"2.0", "CacheList"}},
       "CacheList metaState truncated"},
      {{}, {{"0.0.0", "-1"}, {"2.0", "CacheList"}}, c + "invalid CacheList child count."},
      {{}, {{"0.0.0", "x"}, {"2.0", "CacheList"}}, "CacheList metaState missing child count"},
      {{},
       {{"0.0.0", "999999999"}, {"0.0.1", ""}, {"2.0", "ArraysCache"}},
       c + "invalid ArraysCache slot count."},
      // A state-space layer reads both of its slots; a file must not give it fewer or more.
      {{},
       {{"0.0.0", "1"}, {"0.0.1", ""}, {"2.0", "MambaCache"}},
       c + "invalid MambaCache slot count."},
      {{},
       {{"0.0.0", "3"}, {"0.0.1", ""}, {"2.0", "MambaCache"}},
       c + "invalid MambaCache slot count."},
      {{{"0.0", mx::array({1.0f})}},
       {{"0.0.0", ""}, {"2.0", "MambaCache"}},
       c + "invalid MambaCache slot count."},
      {{}, with({{"2.0", "SlidingCache"}}), "Unknown cache class: SlidingCache"},
      {{},
       with({{"0.99999999.0", "x"}}),
       c + "metadata key '0.99999999.0' has an index out of range."},
      {{}, with({{"0.0.2", "x"}}), c + "invalid KVCacheSimple state or metadata shape."},
      {{{"0.0", kv(1)}, {"0.00", kv(1)}, {"0.1", kv(1)}},
       simpleMeta,
       c + "cache 0 has non-contiguous array indices."},
      {{},
       with({{"2.0", "RotatingKVCache"},
             {"0.0.0", "0"},
             {"0.0.1", "8"},
             {"0.0.2", "256"},
             {"0.0.3", "5"},
             {"0.0.4", "0"}}),
       c + "invalid RotatingKVCache positions."},
      {{},
       with({{"2.0", "__brevan_state_v1__:KVCache"}}),
       "Prompt cache compatibility marker has no model state"},
      {{{"__brevan_state_tensor_0", mx::array({1.0f})}},
       with({{"1.__brevan_state_version", "2"}}),
       "Unsupported prompt cache state format"},
      {{{"__brevan_state_tensor_0", mx::array({1.0f})}},
       with({{"1.__brevan_state_version", "1"}, {"1.__brevan_state_count", "0"}}),
       "Invalid prompt cache state count"},
      {{{"__brevan_state_tensor_0", mx::array({1.0f})}},
       with({{"1.__brevan_state_version", "1"},
             {"1.__brevan_state_count", "1000000000000"},
             {"1.__brevan_state_0_key", "a"}}),
       "Invalid prompt cache state entry at index 1"},
  };
  // The expected texts differ between many cases, so a file rejected by the wrong check usually
  // shows up as a text mismatch.
  for (const auto& kase : cases) expectLoadError(raw(kase.arrays, kase.metadata), kase.text);
}

// Damages the container itself, its length field, its JSON header and its tensor entries, which
// have to be rejected before any cache layer is built from them.
TEST_F(PromptCacheFile, ContainerIsCheckedBeforeReading) {
  // Writes in binary mode so that the bytes reach the file untranslated, and returns the path for
  // direct use in expectLoadError.
  auto writeBytes = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  };
  // Prefixes the JSON with its size as eight bytes, least significant first, as safetensors
  // requires. A header of 9 bytes starts with 09 followed by seven zero bytes.
  auto header = [](const std::string& json) {
    std::string bytes(8, '\0');
    uint64_t n = json.size();
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return bytes + json;
  };
  const std::string c = "Corrupt prompt cache: ";
  expectLoadError(writeBytes("short", "abc"),
                  c + "file too short for a safetensors header (truncated file?).");
  // The length field reads as the largest signed 64-bit value, so adding the 8 bytes of the field
  // to it in signed arithmetic would overflow. The comparison with the file size must not rely on
  // such a sum.
  expectLoadError(writeBytes("long", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}"),
                  c + "header length exceeds the file (truncated or corrupt file?).");
  expectLoadError(writeBytes("json", header("{not json")), c + "header is not a JSON object.");
  // The shape and offsets agree, 1 * 2 * 3 * 4 elements of 4 bytes being 96, but no data follows
  // the header, so the range ends past the file.
  expectLoadError(
      writeBytes("outside",
                 header(R"({"0.0":{"dtype":"F32","shape":[1,2,3,4],"data_offsets":[0,96]}})")),
      c + "tensor '0.0' lies outside the file or does not match its shape.");
  // One data byte follows the header, so the range 0 to 1 lies inside the file and the element
  // type is the thing left to reject.
  expectLoadError(
      writeBytes("dtype",
                 header(R"({"0.0":{"dtype":"Q7","shape":[1],"data_offsets":[0,1]}})") + "x"),
      c + "tensor '0.0' has an unknown element type.");
  expectLoadError(writeBytes("meta", header(R"({"__metadata__":{"2.0":5}})")),
                  c + "metadata value of '2.0' is not a string.");
  // 2^62 eight-byte elements: the byte size wraps to 0 in 64 bits and must not pass as empty.
  expectLoadError(
      writeBytes("wrap", header(R"({"0.0":{"dtype":"F64","shape":[1073741824,1073741824,4],)"
                                R"("data_offsets":[0,0]}})")),
      c + "tensor '0.0' lies outside the file or does not match its shape.");
}

namespace {

// Collects plain file names into a set, because directory iteration has no fixed order and the
// tests compare whole listings.
std::set<std::string> names(const std::filesystem::path& directory) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(directory)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// A temporary as a save of `file` by that pid names it.
std::string savingOf(const std::string& file, long pid) {
  // Yields a name such as .cache.safetensors.123.0.00c0ffee00c0ffee.saving. It has to follow the
  // pattern the writer recognises as its own temporaries, or the cleanup test would find the file
  // still there.
  return "." + file + "." + std::to_string(pid) + ".0.00c0ffee00c0ffee.saving";
}

}  // namespace

// Opening a pipe for reading normally waits for a writer, and none exists here. A loader that did
// not check the file type would hang this test instead of failing it.
TEST_F(PromptCacheFile, APipeInPlaceOfTheFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  expectLoadError(path(),
                  "Cannot open prompt cache file '" + path() + "': it is not a regular file");
}

// A save that fails midway (here at the file size limit) leaves the earlier file whole and
// nothing beside it.
TEST_F(PromptCacheFile, AFailedSaveLeavesTheEarlierFileWhole) {
  auto small = std::make_shared<KVCacheSimple>();
  small->update(kv(4), kv(4));
  savePromptCache(path(), {small}, {{"turn", "1"}});
  // Size of the good file, used below to set a limit that this file fits but the larger save
  // exceeds.
  const auto size = std::filesystem::file_size(path());
  auto large = std::make_shared<KVCacheSimple>();
  // 256 positions against 4 is 64 times the data, far more than the 1024 spare bytes allowed
  // below.
  large->update(kv(256), kv(256));
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct rlimit limited = previous;
  // Only the soft limit is lowered. The hard limit stays as it was, which is what allows an
  // ordinary process to raise the soft one again afterwards.
  limited.rlim_cur = size + 1024;
  // Writes past the limit then fail with EFBIG instead of ending the process.
  const auto handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // This has to be an EXPECT: an ASSERT would return on failure before the limit and the signal
  // handler are restored, and later tests in the process would inherit both.
  EXPECT_ANY_THROW(savePromptCache(path(), {large}, {{"turn", "2"}}));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, handler);

  // The limit is back by now, so what is loaded here shows the state the failed save left behind:
  // turn 1 with 4 positions, not turn 2 with 256.
  auto [caches, metadata] = loadPromptCache(path());
  EXPECT_EQ(metadata.at("turn"), "1");
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0]->offset(), 4);
  // The partly written temporary must be gone as well, which a listing of the whole directory
  // shows whatever its name was.
  EXPECT_EQ(names(dir_), std::set<std::string>{"cache.safetensors"});
}

TEST_F(PromptCacheFile, ASaveRemovesWhatKilledSavesOfTheFileLeft) {
  // The pid has to belong to no running process, since that is what marks a temporary as left
  // over. The check below stops the test if none could be obtained.
  const pid_t ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  // Of a save whose process still runs, and of another file: kept.
  const std::set<std::string> kept = {savingOf("cache.safetensors", ::getppid()),
                                      savingOf("other.safetensors", ended)};
  for (const auto& name : kept) std::ofstream(dir_ / name) << "x";
  std::ofstream(dir_ / savingOf("cache.safetensors", ended)) << "a killed save's bytes";
  // The cleanup happens as part of an ordinary save to the same target; no separate call is
  // involved.
  savePromptCache(path(), {std::make_shared<KVCacheSimple>()});
  auto expected = kept;
  expected.insert("cache.safetensors");
  EXPECT_EQ(names(dir_), expected);
}

// A save replaces the file with one of the same mode, and through a symbolic link (a chain of
// them, relative or absolute) writes the file the links lead to, beside it: the links stay.
TEST_F(PromptCacheFile, ASaveKeepsTheModeAndTheSymbolicLinksOfTheFile) {
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(kv(4), kv(4));
  std::filesystem::create_directory(dir_ / "real");
  const auto file = dir_ / "real" / "cache.safetensors";
  savePromptCache(file.string(), {cache}, {{"turn", "1"}});
  // Sets a mode that a newly created file would not have under a common umask, so finding 0600
  // afterwards means it was carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // A relative target is resolved from the directory of the link, here dir_, and not from the
  // working directory. The second link is absolute, so the chain covers both kinds.
  std::filesystem::create_symlink("real/cache.safetensors", dir_ / "middle.safetensors");
  std::filesystem::create_symlink(dir_ / "middle.safetensors", dir_ / "link.safetensors");
  savePromptCache(path("link.safetensors"), {cache}, {{"turn", "2"}});

  // A save that renamed its temporary onto the given path would replace this link with a regular
  // file and leave the real one at turn 1.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.safetensors"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "middle.safetensors"));
  EXPECT_EQ(loadPromptCache(file.string()).second.at("turn"), "2");
  struct stat saved {};
  ASSERT_EQ(::stat(file.c_str(), &saved), 0);
  // The mask keeps the permission bits, including set-id and sticky, and drops the file type bits
  // that st_mode also holds.
  EXPECT_EQ(saved.st_mode & 07777, 0600u);
  // Listing both directories shows that no temporary stayed behind, neither beside the target nor
  // beside the links.
  EXPECT_EQ(names(dir_ / "real"), std::set<std::string>{"cache.safetensors"});
  EXPECT_EQ(names(dir_), (std::set<std::string>{"link.safetensors", "middle.safetensors", "real"}));
}

// Gaps in a cache's strings are filled with empty strings; keys that split alike resolve the
// same way whatever order the file lists them in.
TEST_F(PromptCacheFile, MetadataGapsAndCollidingKeys) {
  // The first child's empty placeholder (string 4) is left out.
  auto file = raw({}, {{"0.0.0", "2"},
                       {"0.0.1", "KVCache"},
                       {"0.0.2", "0"},
                       {"0.0.3", "1"},
                       {"0.0.5", "KVCache"},
                       {"0.0.6", "0"},
                       {"0.0.7", "1"},
                       {"0.0.8", ""},
                       {"2.0", "CacheList"},
                       {"1.a.b", "x"},
                       {"1.a..b", "y"}});
  // A child is stored as class name, array count, string count and then its strings. If the gap at
  // 4 were closed up instead of filled, the second child's KVCache would be taken as the first
  // child's string and the rest would shift by one.
  auto snapshot = loadPromptCacheSnapshot(file);
  ASSERT_EQ(snapshot.cache.size(), 1u);
  auto list = std::dynamic_pointer_cast<CacheList>(snapshot.cache[0]);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->caches().size(), 2u);
  EXPECT_EQ(typeid(*list->caches()[0]), typeid(KVCacheSimple));
  EXPECT_EQ(typeid(*list->caches()[1]), typeid(KVCacheSimple));
  // 1.a.b and 1.a..b both become a.b. The value x from 1.a.b has to win, although the unordered
  // map passed to raw promises no order.
  EXPECT_EQ(snapshot.metadata, (PromptCacheMetadata{{"a.b", "x"}}));
}

TEST_F(PromptCacheFile, DispatchAcceptsTheOlderAndEmptyForms) {
  // Five strings are enough for a rotating cache; the capacity origin and wrapped flag that may
  // follow are left out here.
  auto rotating = restorePromptCacheLayer("RotatingKVCache", {}, {"0", "8", "256", "0", "0"});
  EXPECT_EQ(typeid(*rotating), typeid(RotatingKVCache));
  EXPECT_EQ(std::static_pointer_cast<RotatingKVCache>(rotating)->maxCacheSize(), 8);
  auto chunked = restorePromptCacheLayer("ChunkedKVCache", {}, {"None", "0"});
  // Must stop the test on a mismatch, since the next line reads the first metadata string. The
  // word None stands where a number otherwise does and has to survive being restored.
  ASSERT_EQ(typeid(*chunked), typeid(ChunkedKVCache));
  EXPECT_EQ(chunked->metaState()[0], "None");
  auto empty = restorePromptCacheLayer("CacheList", {}, {"0"});
  // Guards the static cast below, which performs no check of its own.
  ASSERT_EQ(typeid(*empty), typeid(CacheList));
  EXPECT_TRUE(std::static_pointer_cast<CacheList>(empty)->caches().empty());
  // The dispatcher takes the name KVCacheSimple as well as KVCache, the name the writer stores.
  // The offset of 4 comes from the arrays, as the single string is empty.
  auto simple = restorePromptCacheLayer("KVCacheSimple", {kv(4), kv(4)}, {""});
  EXPECT_EQ(simple->offset(), 4);
}

TEST_F(PromptCacheFile, DispatchErrors) {
  // Calls the dispatcher directly, without a file, so these errors arise from the layer's own
  // arrays and strings and not from the container or key checks.
  auto expectError = [](const std::string& name, std::vector<mx::array> arrays,
                        const std::vector<std::string>& meta, const std::string& text) {
    try {
      restorePromptCacheLayer(name, std::move(arrays), meta);
      ADD_FAILURE() << text;
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  const std::string c = "Corrupt prompt cache: ";
  // More arrays than this layer accepts, paired with seven strings, a permitted count, so that the
  // state is rejected and not the number of strings.
  std::vector<mx::array> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(kv(1));
  expectError("VarianceNormalizedKVCache", seventeen, {"64", "128", "4", "4", "8", "2", "0"},
              c + "invalid VarianceNormalizedKVCache state.");
  expectError("VarianceNormalizedKVCache", {},
              {"64", "0", "4", "4", "8", "0", "0", "2", "none", "none"},
              c + "invalid VarianceNormalizedKVCache metadata.");
  // After the child count and class name the empty string sits where the array count belongs. In
  // the next case that count is a valid 0 and x takes the place of the string count.
  expectError("CacheList", {}, {"1", "KVCache", "", "1", ""},
              "CacheList: invalid stateCount for child");
  expectError("CacheList", {}, {"1", "KVCache", "0", "x", ""},
              "CacheList: invalid metaStateCount for child");
  expectError("CacheList", {}, {}, "CacheList metaState missing child count");
  expectError("CacheList", {}, {"1", "Nope", "0", "0"}, "Unknown cache class: Nope");
  expectError("QuantizedKVCache", {kv(1), kv(1)}, {"256", "0", "64", "4"},
              c + "invalid QuantizedKVCache state or metadata shape.");
  // Five strings is the right number here; the negative last one makes them invalid.
  expectError("TurboQuantKVCache", {}, {"0", "4", "4", "4", "-1"},
              "Invalid TurboQuantKVCache metaState");
}

TEST_F(PromptCacheFile, ModelStateErrors) {
  const auto t = [](float v) { return mx::array({v}); };
  // Starts from a marked layer with a state version, so each case adds its count and keys plus one
  // inconsistency. Extras overwrite entries with the same key.
  auto meta = [](std::unordered_map<std::string, std::string> extra) {
    std::unordered_map<std::string, std::string> m = {
        {"0.0.0", ""}, {"2.0", "__brevan_state_v1__:KVCache"}, {"1.__brevan_state_version", "1"}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  expectLoadError(raw({{"__brevan_state_tensor_0", t(1)}, {"__brevan_state_tensor_1", t(2)}},
                      meta({{"1.__brevan_state_count", "2"},
                            {"1.__brevan_state_0_key", "a"},
                            {"1.__brevan_state_1_key", "a"}})),
                  "Duplicate prompt cache state key: a");
  expectLoadError(raw({{"__brevan_state_tensor_0", t(1)}}, meta({{"1.__brevan_state_count", "1"},
                                                                 {"1.__brevan_state_0_key", "a"},
                                                                 {"1.__brevan_state_extra", "?"}})),
                  "Unexpected prompt cache state metadata");
  expectLoadError(raw({{"__brevan_state_tensor_0", t(1)}, {"__brevan_state_tensor_7", t(2)}},
                      meta({{"1.__brevan_state_count", "1"}, {"1.__brevan_state_0_key", "a"}})),
                  "Unexpected prompt cache state tensors");
  // Count, key and tensor agree here; replacing the marked class name by the plain one is the sole
  // defect.
  auto unmarked = meta({{"1.__brevan_state_count", "1"}, {"1.__brevan_state_0_key", "a"}});
  unmarked["2.0"] = "KVCache";
  expectLoadError(raw({{"__brevan_state_tensor_0", t(1)}}, unmarked),
                  "Prompt cache model state is missing its compatibility marker");
  // With no layer at all there is no class name to hold the marker, and the same error is
  // expected.
  expectLoadError(raw({{"__brevan_state_tensor_0", t(1)}}, {{"1.__brevan_state_version", "1"},
                                                            {"1.__brevan_state_count", "1"},
                                                            {"1.__brevan_state_0_key", "a"}}),
                  "Prompt cache model state is missing its compatibility marker");
}

namespace {

// Records prepare and finalize calls into a shared log.
class RecordingCache : public KVCacheSimple {
 public:
  // Keeps a reference to the caller's log, so the log must outlive the cache.
  RecordingCache(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void prepare(const std::optional<std::vector<int>>& lengths) override {
    // Logs how many lengths arrived. Absent lengths would log 0, which lets a test tell a call
    // without lengths from no call at all.
    log_.push_back("prepare " + name_ + " " + std::to_string(lengths ? lengths->size() : 0));
  }
  void finalize() override { log_.push_back("finalize " + name_); }

 private:
  // A reference and not a copy: caches sharing one log make the order of calls between them
  // visible.
  std::vector<std::string>& log_;
  std::string name_;
};

}  // namespace

TEST(PromptCacheHelpers, WithPreparedCacheFinalizesAlsoWhenTheBodyThrows) {
  std::vector<std::string> log;
  KVCacheList caches = {std::make_shared<RecordingCache>(log, "a"),
                        std::make_shared<RecordingCache>(log, "b")};
  // The wrapper must pass through what the body returns, here 7, even though finalize runs after
  // the body.
  EXPECT_EQ(withPreparedCache(caches, std::vector<int>{3, 5},
                              [&] {
                                log.push_back("body");
                                return 7;
                              }),
            7);
  EXPECT_EQ(log, (std::vector<std::string>{"prepare a 2", "prepare b 2", "body", "finalize a",
                                           "finalize b"}));
  log.clear();
  // The exception has to reach the caller unchanged, and the log below shows that both caches were
  // finalized on the way out.
  EXPECT_THROW(withPreparedCache(caches, std::vector<int>{1},
                                 [&]() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_EQ(log,
            (std::vector<std::string>{"prepare a 1", "prepare b 1", "finalize a", "finalize b"}));
  log.clear();
  // Without lengths neither prepare nor finalize is called and the body runs alone; this call also
  // covers a body that returns nothing.
  withPreparedCache(caches, std::nullopt, [&] { log.push_back("body"); });
  EXPECT_EQ(log, std::vector<std::string>{"body"});
}

TEST(PromptCacheHelpers, ContinuationStateErrorTexts) {
  auto missing = ContinuationStateError::missingState("Qwen35", "mtp.hidden");
  EXPECT_EQ(missing.kind(), ContinuationStateError::Kind::missingState);
  EXPECT_EQ(missing.errorDescription(),
            "Qwen35 cannot continue a warm prompt cache without the model state key "
            "'mtp.hidden'. Restore the cache with loadPromptCacheSnapshot(url:) and pass the "
            "snapshot to ChatSession(_:promptCache:); a file saved without model state must be "
            "rebuilt.");
  auto batch = ContinuationStateError::unsupportedBatchContinuation("Qwen35");
  EXPECT_EQ(std::string(batch.what()),
            "Qwen35 cannot continue a warm prompt cache for more than one batch row. Continue "
            "each row with its own cache and state.");
  // Equality compares contents, as the two objects are built separately from the same arguments.
  EXPECT_EQ(missing, ContinuationStateError::missingState("Qwen35", "mtp.hidden"));
  EXPECT_FALSE(missing == batch);
  // An empty list counts as trimmable, since it holds no layer that could object.
  EXPECT_TRUE(canTrimPromptCache({}));
}
