// Every text architecture against the golden logits of its tiny random folders (tests/fixtures,
// one make_tiny_<architecture>.py each, the Llama, Qwen2 and Qwen3 folders by
// make_tiny_decoders.py): transformers in float64 where it has the architecture, else a float64
// numpy forward written from the architecture's description. A row per folder: the full forward,
// prefill in chunks followed by token-by-token decoding against the same logits, the cache list
// of newCache, and a cache list too short for the model.
//
// The configuration keys that change the arithmetic have a row each (make_tiny_config_keys.py):
// sliding windows (Mistral as Llama, Mistral3 text without "layer_types", Qwen2 from
// "max_window_layers", Qwen3 by "layer_types", Phi3, Starcoder2, SmolLM3's NoPE layers), rotary
// scalings through the factory (Llama "yarn" and "dynamic", Qwen2 "yarn", SmolLM3 "yarn",
// Cohere "linear"; Olmo3's "yarn" with its "attention_factor" by make_tiny_olmo3.py), Phi-3's
// long-context factors on each side of the original context (and with an "attention_factor" by
// make_tiny_phi3.py), heads left untied by a missing
// "tie_word_embeddings" (Llama, Olmo2, Apertus), Cohere's untied head and per-head norms,
// Starcoder2's default tanh GELU without biases, Exaone4's period, Ernie 4.5's defaults and Phi's
// per-head layer norms.
//
// Deliberate differences from transformers, by architecture:
// - Bitnet: activations are not rounded to 8 bits before the ternary product, and the layer
//   multiplies by "weight_scale" (transformers' "autobitlinear" layer) where its "bitlinear"
//   layer divides by it.
// - Hunyuan: the NTK-alpha rotary embedding keeps its base past max_position_embeddings, where
//   transformers' "dynamic" scaling regrows the frequencies.
// - Phi: queries are attended in float32 whatever the model's type.
// - Phi3: "rope_type" is not read, only "type".
// - Starcoder2: "norm_type" is not read.
// - Llama, Olmo2, Apertus: without "tie_word_embeddings" a checkpoint without "lm_head.weight"
//   takes the embedding table as its head (transformers leaves that head at random).
// - Helium: the head width is always hidden / heads and the rotary embedding is never scaled,
//   whatever "head_dim" and "rope_scaling" say (transformers reads both).
// - Cohere: a layer norm takes its bias from the checkpoint when one is there (transformers'
//   layer norm has none, like the published checkpoints); without one it is zero.
// - Exaone4: a string "sliding_window_pattern" ("L" local, any other character global) is read
//   too; a configuration without a pattern and without "layer_types" has no local layers
//   (transformers: every fourth layer global).
// - GLM4: "rope_traditional" (default true) chooses the rotary layout; transformers always
//   rotates adjacent pairs.
// - InternLM2, Lille130m, MiniCPM, MiMo, Nanbeige, NanoChat, OpenELM, Mistral3 text:
//   transformers has none of them (numpy references). InternLM2's dynamic NTK base is decided
//   by the positions a call reaches (offset plus new positions), as in the checkpoints' own
//   modeling code. Mistral3 text follows its description: per-layer sliding attention from
//   "layer_types", the query scale 1 + beta * ln(1 + floor(position / original context)) after
//   the rotation, the base of "rope_parameters", FP8 weights decoded and scaled by their
//   "weight_scale_inv". OpenELM never reads "ffn_multipliers" of config.json (the fixture holds
//   a wrong one); the multipliers are derived per layer.
// - Gemma: "hidden_activation" chooses the GELU before "hidden_act" (transformers 4.57 reads
//   only "hidden_act"; the fixture sets both alike).
// - Gemma3n: the KV-shared layers attend over their source layer's keys and values also without
//   a cache (transformers: with its default cache); ids beyond the per-layer vocabulary read row
//   0 of the per-layer table (transformers' multimodal model masks them, its text model does not;
//   the script hands it the masked per-layer inputs).
// - Gemma4: the router's softmax runs over the k chosen scores (transformers: over all of them,
//   then renormalised over the chosen, the same weights); "layer_scalar" is drawn near 1 in the
//   script (transformers keeps it a buffer of ones).
// - Mamba2: the block norms keep epsilon 1e-5 whatever "layer_norm_epsilon" says.
// - NemotronH: transformers has none (numpy reference).
// - LFM2: "full_attn_idxs" decides over "layer_types" (transformers: "layer_types"); the
//   feed-forward width is always rounded up to "block_multiple_of" (transformers: only with a
//   "block_ffn_dim_multiplier"). LFM2MoE's golden comes from transformers 5.0.0, the first
//   release that has it, from the published per-expert layout.
// - BaichuanM1: transformers has none (numpy reference).
// - Jamba: without "tie_word_embeddings" the head is the embedding table (transformers: a head
//   of its own); the folders name it.
// - FalconH1, GraniteMoeHybrid: the gated norms run over all groups at once (the folders use one
//   group for FalconH1, where transformers splits them); GraniteMoeHybrid's default time-step
//   limit is (0.001, 100) where transformers clips nothing (the folders set the limit).
// - DeepseekV3: the routed experts clip their SiLU to [-100, 100] and the latent norms use
//   epsilon 1e-5 (transformers: unclipped, 1e-6); the script patches its reference to both.
// - GLM4MoELite: the latent norms use rms_norm_eps (transformers: 1e-6; the folder sets 1e-6).
// - AfMoE (transformers 5.2.0), GLM4MoE: transformers' router runs in float32 inside the float64
//   reference; the scripts run it in the model's type. AfMoE's golden keeps n_group 1,
//   "route_norm" true and sigmoid scores, the only routing transformers has.
// - MiMoV2Flash (transformers 5.27.1): cleared groups get 0 where transformers writes
//   -infinity (the golden keeps every corrected score positive); transformers' expert block,
//   which has no shared experts, is given them in the script.
// - BailingMoe: transformers has none (numpy reference); the expert bias only steers the choice
//   and the weights are the unbiased scores.
// - GPT-OSS: dense experts are read in the transformers layout ([E, in, out]) and transposed;
//   "truncate": false in "rope_scaling" keeps the YaRN correction range unrounded.
// - NemotronLabsDiffusion: transformers has none (numpy reference).
// - MiniMax (transformers 5.2.0, "minimax_m2"): transformers' router runs in float32 inside the
//   float64 reference; the script runs it in the model's type.
// - Qwen3Next: the queries and keys of the linear attention are RMS-normed with epsilon 1e-6
//   and then scaled (transformers: L2-normed with epsilon 1e-6 under the square root of the
//   sum), and its recurrence runs in float32 in both.
// - Qwen3.5 (transformers 5.27.1): queries and keys are normalised by an RMS norm of epsilon
//   1e-6 (transformers: an L2 norm adding 1e-6 to the sum of squares); the script patches its
//   reference to the engine's epsilon.
// Where the engine differs, its fixture keeps to the engine and the script tells transformers so.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/LLMModel.h"
#include "support/TinyDecoders.h"

using namespace VantrelCommon;
using namespace llmtest;

namespace {

struct Fixture {
  const char* folder;
  int caches = 2;  // cache list length of newCache
  // float32 compute against the float64 reference.
  float tolerance = 1e-4f;
  // False where decoding in steps rotates otherwise than the one full forward, as in
  // transformers: the dynamic NTK base of a prompt longer than max_position_embeddings, and the
  // long-context factors of one longer than the original context, depend on each call's reach.
  bool stepwise = true;
  // False where the state-space layers' caches count no positions (their offset stays 0).
  bool stateOffsets = true;
};

const Fixture kFixtures[] = {
    // Logits of magnitude below 4: the float32 sums stray further.
    {.folder = "tiny-llama", .tolerance = 2e-4f},
    {.folder = "tiny-qwen2", .tolerance = 2e-4f},
    {.folder = "tiny-qwen3", .tolerance = 2e-4f},
    {.folder = "tiny-mistral3", .caches = 3},
    {.folder = "tiny-phi"},
    {.folder = "tiny-phi3"},
    {.folder = "tiny-phi3-longrope", .stepwise = false},
    // LongRoPE with an "attention_factor" (make_tiny_phi3.py).
    {.folder = "tiny-phi3-longrope-attention", .stepwise = false},
    {.folder = "tiny-starcoder2"},
    {.folder = "tiny-smollm3", .caches = 4},
    {.folder = "tiny-olmo2"},
    {.folder = "tiny-olmo3", .caches = 4},
    // YaRN on the full layer with an "attention_factor" (make_tiny_olmo3.py).
    {.folder = "tiny-olmo3-yarn", .caches = 4},
    {.folder = "tiny-openelm", .caches = 4},
    {.folder = "tiny-mimo"},
    {.folder = "tiny-helium"},
    {.folder = "tiny-apertus"},
    {.folder = "tiny-cohere"},
    {.folder = "tiny-ernie4_5"},
    {.folder = "tiny-exaone4", .caches = 4},
    {.folder = "tiny-glm4"},
    {.folder = "tiny-granite"},
    {.folder = "tiny-bitnet"},
    {.folder = "tiny-hunyuan"},
    {.folder = "tiny-internlm2"},
    {.folder = "tiny-internlm2-ntk", .stepwise = false},
    {.folder = "tiny-lille130m"},
    {.folder = "tiny-minicpm"},
    {.folder = "tiny-nanbeige", .caches = 6},  // three runs of two blocks
    {.folder = "tiny-nanochat"},
    {.folder = "tiny-gemma"},
    {.folder = "tiny-gemma2", .caches = 4},
    {.folder = "tiny-gemma2-long-window", .caches = 4},
    {.folder = "tiny-gemma3", .caches = 6},
    {.folder = "tiny-gemma3-multimodal", .caches = 6},
    {.folder = "tiny-gemma3n", .caches = 4},  // two KV-shared layers own none
    // Two and one KV-shared layers, which own no cache.
    {.folder = "tiny-gemma4-text", .caches = 4},
    {.folder = "tiny-gemma4-multimodal", .caches = 4},
    {.folder = "tiny-gemma4-moe", .caches = 3},
    {.folder = "tiny-mamba2"},
    {.folder = "tiny-nemotron-h", .caches = 3},
    {.folder = "tiny-nemotron-h-moe", .caches = 3},
    {.folder = "tiny-falcon-h1"},
    {.folder = "tiny-falcon-h1-tied"},
    {.folder = "tiny-falcon-h1-ungated-norm"},
    {.folder = "tiny-granitemoehybrid", .caches = 3, .stateOffsets = false},
    {.folder = "tiny-granitemoehybrid-dense", .caches = 3, .stateOffsets = false},
    // The short-convolution hybrids: windows in MambaCaches that count no positions.
    {.folder = "tiny-lfm2", .caches = 4, .stateOffsets = false},
    {.folder = "tiny-lfm2-moe", .caches = 4, .stateOffsets = false},
    // Jamba: one attention layer among Mamba-1 mixers, experts on every second layer; the
    // experts one tensor each in the checkpoint.
    {.folder = "tiny-jamba", .caches = 6},
    {.folder = "tiny-jamba-tied", .caches = 6},
    // BaichuanM1: prompts run past the sliding layers' windows.
    {.folder = "tiny-baichuan-m1", .caches = 3},
    {.folder = "tiny-baichuan-m1-swa", .caches = 3},
    // The configuration keys.
    {.folder = "tiny-mistral-window"},
    {.folder = "tiny-mistral3-window"},
    {.folder = "tiny-qwen2-window"},
    {.folder = "tiny-qwen3-window"},
    {.folder = "tiny-phi3-window"},
    {.folder = "tiny-starcoder2-window"},
    {.folder = "tiny-smollm3-window", .caches = 4},
    {.folder = "tiny-qwen2-yarn"},
    {.folder = "tiny-llama-yarn"},
    {.folder = "tiny-llama-dynamic", .stepwise = false},
    {.folder = "tiny-cohere-rope-scaling"},
    {.folder = "tiny-cohere-untied-qk-norm"},
    {.folder = "tiny-phi3-longrope-short"},
    {.folder = "tiny-phi3-longrope-long", .stepwise = false},
    {.folder = "tiny-llama-untied-default"},
    {.folder = "tiny-olmo2-untied-default"},
    {.folder = "tiny-apertus-untied-default"},
    {.folder = "tiny-exaone4-period", .caches = 4},
    {.folder = "tiny-ernie4_5-defaults"},
    {.folder = "tiny-phi-qk-layernorm"},
    // The softmax-routed mixtures of experts: per-expert checkpoints stacked while loading;
    // decoding steps take the fused router top-k, prompts the partition.
    {.folder = "tiny-mixtral"},
    {.folder = "tiny-mixtral-window"},
    {.folder = "tiny-olmoe"},
    {.folder = "tiny-olmoe-normalized"},
    {.folder = "tiny-qwen3moe"},
    {.folder = "tiny-qwen3moe-scaled", .caches = 3},
    // The published Qwen3Next layout, behind a dense first layer and behind an expert layer.
    {.folder = "tiny-qwen3-next", .caches = 4},
    // The epsilon of the query and key norm sits under a mean of 48 squares, not their sum.
    {.folder = "tiny-qwen3-next-dk48", .caches = 3, .tolerance = 2e-4f},
    {.folder = "tiny-phimoe"},
    {.folder = "tiny-phimoe-long", .stepwise = false},
    // The latent-attention mixtures of experts (make_tiny_deepseek.py): per-expert checkpoints,
    // DeepseekV3's FP8 experts and prediction layer, GLM4MoELite's split kv_b_proj.
    {.folder = "tiny-deepseek-v2", .caches = 3},
    {.folder = "tiny-deepseek-v2-grouped", .caches = 3},
    {.folder = "tiny-deepseek-v3", .caches = 3},
    {.folder = "tiny-glm4-moe-lite", .caches = 3},
    {.folder = "tiny-afmoe", .caches = 4},
    {.folder = "tiny-bailing-moe", .caches = 3},
    {.folder = "tiny-glm4-moe", .caches = 3},
    {.folder = "tiny-glm4-moe-ungrouped", .caches = 3},
    {.folder = "tiny-gpt-oss", .caches = 3},
    {.folder = "tiny-gpt-oss-mxfp4"},
    // MiniMax: its FP8 folder holds per-expert E4M3 codes with block scales.
    {.folder = "tiny-minimax"},
    {.folder = "tiny-minimax-fp8"},
    // Full and sliding layers of their own head shapes, sinks on the sliding ones only, the
    // grouped sigmoid router with shared experts (make_tiny_mimo_v2_flash.py).
    {.folder = "tiny-mimo-v2-flash", .caches = 4},
    // Causal passes of the diffusion model (its bidirectional ones: NemotronLabsDiffusion_test).
    {.folder = "tiny-nemotron-labs-diffusion"},
    // Qwen3.5 (make_tiny_qwen35.py): gated DeltaNet layers between gated attentions, published
    // norm offsets and [C, 1, K] convolutions; the wrapper keys, the fused experts with a shared
    // expert. Single decode tokens run the compiled segments.
    {.folder = "tiny-qwen35-text", .caches = 4, .stateOffsets = false},
    {.folder = "tiny-qwen35", .caches = 4, .stateOffsets = false},
    {.folder = "tiny-qwen35-moe", .caches = 5, .stateOffsets = false},
};

class ArchitectureLogitsTest : public ::testing::TestWithParam<Fixture> {};

// Every cache of the list (the children of a CacheList) holds n positions.
void expectOffsets(const KVCacheList& cache, int n, bool stateOffsets) {
  for (const auto& entry : cache) {
    if (const auto* list = dynamic_cast<const CacheList*>(entry.get())) {
      expectOffsets(list->caches(), n, stateOffsets);
    } else if (stateOffsets || !dynamic_cast<const MambaCache*>(entry.get())) {
      EXPECT_EQ(entry->offset(), n);
    }
  }
}

mx::array rows(const mx::array& logits, int begin, int end) {
  return mx::slice(logits, {begin, 0}, {end, logits.shape(1)});
}

TEST_P(ArchitectureLogitsTest, FullForwardMatchesTheReference) {
  auto model = loadTinyModel(GetParam().folder);
  const auto golden = tinyGolden(GetParam().folder);
  auto logits = (*model)(mx::expand_dims(golden.tokens, 0), std::nullopt);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, golden.logits.shape(0), golden.logits.shape(1)}));
  EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), golden.logits), GetParam().tolerance);
}

// A prompt prefilled as each case's parameters say, the remainder in one step, then each
// further token alone: every logits row equals the golden row, and every cache holds the
// positions fed.
TEST_P(ArchitectureLogitsTest, ChunkedPrefillThenDecodingMatchesTheFullForward) {
  if (!GetParam().stepwise) GTEST_SKIP() << "the rotation follows each call's reach";
  struct Prefill {
    const char* name;
    int prompt;
    PrefillParameters parameters;
  };
  const Prefill cases[] = {
      {"step 1", 8, {.stepSize = 1}},
      {"step 3", 8, {.stepSize = 3}},
      // Two chunks and a remainder of one.
      {"step 3, prompt 7", 7, {.stepSize = 3}},
      {"step 512", 8, {.stepSize = 512}},
      {"step 3 remainder", 8, {.stepSize = 3, .chunking = PrefillParameters::Chunking::remainder}},
      {"unchunked", 8, {.stepSize = 2, .chunking = PrefillParameters::Chunking::unchunked}},
  };
  const float tolerance = GetParam().tolerance;
  auto model = loadTinyModel(GetParam().folder);
  const auto golden = tinyGolden(GetParam().folder);
  const int total = golden.tokens.shape(0);
  for (const auto& c : cases) {
    for (bool batchAxis : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batchAxis ? ", [1, L] prompt" : ", [L] prompt"));
      auto cache = model->newCache(std::nullopt);
      auto tokens = mx::slice(golden.tokens, {0}, {c.prompt});
      if (batchAxis) tokens = mx::expand_dims(tokens, 0);
      auto result = model->prepare(LMInput(tokens), cache, std::nullopt, c.parameters);
      ASSERT_TRUE(result.isTokens());
      auto remainder = result.tokens().tokens;
      ASSERT_EQ(remainder.ndim(), tokens.ndim());
      const int left = remainder.shape(-1);
      ASSERT_GE(left, 1);
      expectOffsets(cache, c.prompt - left, GetParam().stateOffsets);
      auto logits = (*model)(mx::reshape(remainder, {1, left}), cache);
      EXPECT_LT(
          maxAbsDifference(mx::squeeze(logits, 0), rows(golden.logits, c.prompt - left, c.prompt)),
          tolerance);
      for (int i = c.prompt; i < total; ++i) {
        auto step = (*model)(mx::reshape(mx::slice(golden.tokens, {i}, {i + 1}), {1, 1}), cache);
        EXPECT_LT(maxAbsDifference(mx::squeeze(step, 0), rows(golden.logits, i, i + 1)), tolerance)
            << "position " << i;
      }
      expectOffsets(cache, total, GetParam().stateOffsets);
    }
  }
}

TEST_P(ArchitectureLogitsTest, NewCacheHasOneCachePerSlot) {
  auto model = loadTinyModel(GetParam().folder);
  EXPECT_EQ(static_cast<int>(model->newCache(std::nullopt).size()), GetParam().caches);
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
