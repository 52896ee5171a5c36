// The long-context rotary embedding of Phi-3 and PhiMoE under cached decoding. The factors and
// magnitude follow the length a full forward reaches, so the call that takes a cached sequence
// past original_max_position_embeddings reads it again from position 0: every step's logits are
// those of a full forward of the same positions, and the last ones are transformers'. The tiny
// folders' original context is 4 positions.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "support/QuantizedCacheDecoding.h"
#include "support/RandomParameters.h"
#include "support/TinyDecoders.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelLLM;
using llmtest::tinyFolder;

mx::array lastRow(const mx::array& logits) {
  return mx::reshape(mx::slice(logits, {0, logits.shape(1) - 1, 0}, logits.shape()), {-1});
}

mx::array prefix(const mx::array& tokens, int begin, int end) {
  return mx::reshape(mx::slice(tokens, {begin}, {end}), {1, end - begin});
}

// The fixture folder's weights under its configuration with `changes` merged in.
std::shared_ptr<LanguageModel> loadWith(const test_support::TempFolder& root,
                                        const std::string& folder, const nlohmann::json& changes) {
  if (changes.empty()) return llmtest::loadTinyModel(folder);
  const auto copy = root.path() / folder;
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(tinyFolder(folder) / "model.safetensors", copy / "model.safetensors");
  auto config = nlohmann::json::parse(llmtest::readText(tinyFolder(folder) / "config.json"));
  config.merge_patch(changes);
  std::ofstream(copy / "config.json") << config.dump();
  return llmtest::loadModelFolder(copy);
}

// The prompt's chunks, then token by token: each step's logits against the last row of a full
// forward of the positions so far (within tolerance, or a share of that row's largest logit
// magnitude), the caches turned to kvBits-bit ones after the chunks when kvBits is given.
// Returns the last step's logits [V].
mx::array expectStepsFollowFullForwards(LanguageModel& model, const mx::array& tokens,
                                        const std::vector<int>& chunks, int kvBits, float tolerance,
                                        float shareOfRange = 0) {
  auto cache = model.newCache(std::nullopt);
  int at = 0;
  for (const int chunk : chunks) {
    model(prefix(tokens, at, at + chunk), cache);
    at += chunk;
  }
  if (kvBits) {
    maybeQuantizeKVCache(cache, kvBits, 32, 0, std::nullopt);
    EXPECT_NE(dynamic_cast<QuantizedKVCache*>(cache[0].get()), nullptr);
  }
  mx::array step = mx::array(0.0f);
  for (int i = at; i < tokens.shape(0); ++i) {
    step = lastRow(model(prefix(tokens, i, i + 1), cache));
    const auto full = lastRow(model(prefix(tokens, 0, i + 1), std::nullopt));
    const float bound =
        shareOfRange != 0 ? shareOfRange * mx::max(mx::abs(full)).item<float>() : tolerance;
    EXPECT_LT(llmtest::maxAbsDifference(step, full), bound) << "position " << i;
  }
  return step;
}

TEST(LongContextRoPETest, CachedDecodingAcrossTheOriginalContextFollowsTheFullForward) {
  struct Case {
    const char* folder;
    nlohmann::json changes;
    bool rotating;  // the window bounds the caches
  };
  const Case cases[] = {
      {"tiny-phi3-longrope", nlohmann::json::object(), false},
      {"tiny-phi3-longrope", {{"sliding_window", 32}}, true},
      {"tiny-phimoe-long", nlohmann::json::object(), false},
      {"tiny-phimoe-long", {{"sliding_window", 32}}, true},
  };
  // The last step within the original context, then the first past it; or a chunk that
  // crosses it.
  const std::vector<std::vector<int>> plans = {{3}, {2, 4}};
  for (const auto& c : cases) {
    const auto golden = llmtest::tinyGolden(c.folder);
    const int total = golden.tokens.shape(0);
    test_support::TempFolder root;
    const auto model = loadWith(root, c.folder, c.changes);
    const auto cache = model->newCache(std::nullopt);
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(dynamic_cast<RotatingKVCache*>(cache[0].get()) != nullptr, c.rotating);
    for (const auto& plan : plans) {
      SCOPED_TRACE(std::string(c.folder) + " " + c.changes.dump() + " first chunk " +
                   std::to_string(plan.front()));
      const auto last = expectStepsFollowFullForwards(*model, golden.tokens, plan, 0, 1e-4f);
      const auto expected =
          mx::slice(golden.logits, {total - 1, 0}, {total, golden.logits.shape(1)});
      EXPECT_LT(llmtest::maxAbsDifference(last, mx::reshape(expected, {-1})), 1e-4f);
    }
  }
}

// Heads of 32 so the keys quantize: the quantized caches are read again at the step that
// crosses, and the steps follow the full forwards within quantization's share.
TEST(LongContextRoPETest, QuantizedCachesAreReadAgainToo) {
  for (const char* folder : {"tiny-phi3-longrope", "tiny-phimoe-long"}) {
    SCOPED_TRACE(folder);
    auto config = nlohmann::json::parse(llmtest::readText(tinyFolder(folder) / "config.json"));
    config["hidden_size"] = 128;
    config["rope_scaling"]["short_factor"] = std::vector<float>(16, 1.0f);
    config["rope_scaling"]["long_factor"] = {1, 1.1, 1.2, 1.3, 1.5, 2,  3,  4,
                                             5, 6,   7,   8,   9,   10, 12, 16};
    auto model = LLMTypeRegistry::shared().createModel(config.dump(),
                                                       config["model_type"].get<std::string>());
    test_support::randomizeParameters(*model, 3801, 0.2f);
    expectStepsFollowFullForwards(*model, llmtest::tinyGolden(folder).tokens, {3}, 8, 0, 0.05f);
  }
}

// Trimmed caches drop the ids of the positions they drop: a prompt read within the context, cut
// back and continued past it, reads again what the caches hold.
TEST(LongContextRoPETest, TrimmedCachesReadAgainWhatTheyHold) {
  for (const char* folder : {"tiny-phi3-longrope", "tiny-phimoe-long"}) {
    SCOPED_TRACE(folder);
    const auto golden = llmtest::tinyGolden(folder);
    const auto model = llmtest::loadTinyModel(folder);
    auto cache = model->newCache(std::nullopt);
    // Other ids at positions 2 and 3, trimmed away again.
    (*model)(prefix(golden.tokens, 0, 2), cache);
    (*model)(mx::array({5, 6}, {1, 2}, mx::int32), cache);
    for (const auto& c : cache) ASSERT_EQ(c->trim(2), 2);
    mx::array step = mx::array(0.0f);
    for (int i = 2; i < golden.tokens.shape(0); ++i) {
      step = lastRow((*model)(prefix(golden.tokens, i, i + 1), cache));
      const auto full = lastRow((*model)(prefix(golden.tokens, 0, i + 1), std::nullopt));
      EXPECT_LT(llmtest::maxAbsDifference(step, full), 1e-4f) << "position " << i;
    }
  }
}

}  // namespace
