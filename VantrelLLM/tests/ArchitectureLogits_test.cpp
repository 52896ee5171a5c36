// The architectures of Bitnet, Hunyuan, InternLM2, Lille130m, MiniCPM, Nanbeige and NanoChat
// against the logits of their fixture folders (tests/fixtures/make_tiny_<architecture>.py), and
// prefill followed by token-by-token decoding against the one full forward.
//
// Deliberate differences from Hugging Face transformers, by architecture:
// - Bitnet (golden from transformers): activations are not rounded to 8 bits before the ternary
//   product, and the layer multiplies by "weight_scale" (transformers' "autobitlinear" layer)
//   where its "bitlinear" layer divides by it.
// - Hunyuan (golden from transformers): the NTK-alpha rotary embedding keeps its base past
//   max_position_embeddings, where transformers' "dynamic" scaling regrows the frequencies.
// - InternLM2, Lille130m, MiniCPM, Nanbeige, NanoChat: transformers has none of them; their
//   goldens come from float64 numpy forwards written from the architectures' descriptions.
//   InternLM2's dynamic NTK base is decided by the positions a call reaches (offset plus new
//   positions), as in the checkpoints' own modeling code.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/LLMModel.h"
#include "support/TinyDecoders.h"

using namespace VantrelCommon;
using namespace llmtest;

namespace {

constexpr float kTolerance = 1e-4f;

struct Fixture {
  const char* folder;
  int caches;  // cache list length of newCache
  // False where decoding in steps rotates at other bases than the one full forward: the
  // dynamic NTK base of a prompt longer than max_position_embeddings depends on each call's
  // length.
  bool stepwise = true;
};

const Fixture kFixtures[] = {
    {"tiny-bitnet", 2},    {"tiny-hunyuan", 2},
    {"tiny-internlm2", 2}, {"tiny-internlm2-ntk", 2, false},
    {"tiny-lille130m", 2}, {"tiny-minicpm", 2},
    {"tiny-nanbeige", 6},  // three runs of two blocks
    {"tiny-nanochat", 2},
};

class ArchitectureLogitsTest : public ::testing::TestWithParam<Fixture> {};

mx::array rows(const mx::array& logits, int begin, int end) {
  return mx::slice(logits, {begin, 0}, {end, logits.shape(1)});
}

TEST_P(ArchitectureLogitsTest, FullForwardMatchesTheReference) {
  auto model = loadTinyModel(GetParam().folder);
  const auto golden = tinyGolden(GetParam().folder);
  auto logits = (*model)(mx::expand_dims(golden.tokens, 0), std::nullopt);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, golden.logits.shape(0), golden.logits.shape(1)}));
  EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), golden.logits), kTolerance);
}

// The first 7 tokens prefilled in chunks of 3 (two chunks and a remainder of one), then every
// further token alone: each step's logits equal the full forward's rows.
TEST_P(ArchitectureLogitsTest, PrefillThenDecodingMatchesTheFullForward) {
  if (!GetParam().stepwise) return;
  auto model = loadTinyModel(GetParam().folder);
  const auto golden = tinyGolden(GetParam().folder);
  const int total = golden.tokens.shape(0);
  const int prompt = 7;
  auto cache = model->newCache(std::nullopt);
  ASSERT_EQ(static_cast<int>(cache.size()), GetParam().caches);
  auto result = model->prepare(LMInput(mx::slice(golden.tokens, {0}, {prompt})), cache,
                               std::nullopt, PrefillParameters{.stepSize = 3});
  ASSERT_TRUE(result.isTokens());
  auto remainder = result.tokens().tokens;
  const int left = remainder.shape(-1);
  for (const auto& c : cache) EXPECT_EQ(c->offset(), prompt - left);
  auto logits = (*model)(mx::reshape(remainder, {1, left}), cache);
  EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), rows(golden.logits, prompt - left, prompt)),
            kTolerance);
  for (int i = prompt; i < total; ++i) {
    auto step = (*model)(mx::reshape(mx::slice(golden.tokens, {i}, {i + 1}), {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(mx::squeeze(step, 0), rows(golden.logits, i, i + 1)), kTolerance)
        << "position " << i;
  }
  for (const auto& c : cache) EXPECT_EQ(c->offset(), total);
}

TEST_P(ArchitectureLogitsTest, ACacheListTooShortIsATypedError) {
  auto model = loadTinyModel(GetParam().folder);
  auto cache = model->newCache(std::nullopt);
  cache.pop_back();
  EXPECT_THROW((*model)(mx::array({1, 2}, {1, 2}), cache), KVCacheError);
}

INSTANTIATE_TEST_SUITE_P(Architectures, ArchitectureLogitsTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           std::string name = info.param.folder;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
