// Qwen3Next beyond its golden logits (ArchitectureLogits_test): what the configuration derives,
// the compiled single-token decode against the layer-by-layer forward, the cases in which it
// must decline, the segment plans, its traces dropped when the model changes under them, left
// padding through the linear attention, and weight sanitizing of published and already
// converted checkpoints.

#include "VantrelLLM/models/Qwen3Next.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "json/Decoder.h"
#include "nn/ModuleReplacement.h"
#include "support/ConcurrentDecoding.h"
#include "support/RandomParameters.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

std::shared_ptr<Qwen3NextModel> tinyModel(const std::string& folder, mx::Dtype dtype) {
  auto model = std::dynamic_pointer_cast<Qwen3NextModel>(loadTinyModel(folder));
  if (!model) return nullptr;
  std::vector<std::pair<std::string, mx::array>> converted;
  for (const auto& [key, value] : model->parameters().flattened())
    converted.emplace_back(key, mx::astype(value, dtype));
  model->update(nn::ModuleParameters::unflattened(converted), nn::Verify::none);
  return model;
}

const std::vector<int> kTokens = {1, 7, 42, 3, 63, 15, 8, 8, 30, 2, 55, 19};

mx::array tokens(int begin, int end) {
  return mx::reshape(mx::array(kTokens.data() + begin, {end - begin}, mx::int32), {1, end - begin});
}

KVCacheList copied(const KVCacheList& cache) {
  KVCacheList out;
  for (const auto& c : cache) out.push_back(c->copy());
  return out;
}

KVCacheList prefilled(Qwen3NextModel& model, KVCacheList cache, int n = 6) {
  mx::eval(model(tokens(0, n), cache, false));
  return cache;
}

// Decodes the tokens from position 6 one at a time on two copies of the cache, compiled and
// plain; returns the largest difference of the logits relative to their largest magnitude.
float compiledAgainstPlain(Qwen3NextModel& model, const KVCacheList& start, int steps) {
  auto compiled = copied(start), plain = copied(start);
  float worst = 0;
  for (int i = 6; i < 6 + steps; ++i) {
    auto a = model(tokens(i, i + 1), compiled, true);
    auto b = model(tokens(i, i + 1), plain, false);
    const float scale = std::max(1.0f, mx::max(mx::abs(mx::astype(b, mx::float32))).item<float>());
    worst = std::max(worst, maxAbsDifference(a, b) / scale);
  }
  return worst;
}

TEST(Qwen3NextConfigurationTest, LayerKindsRotationAndHeadFollowTheKeys) {
  auto c =
      json::decode<Qwen3NextConfiguration>(readText(tinyFolder("tiny-qwen3-next") / "config.json"));
  EXPECT_EQ(c.rotaryDimensions(), 8);
  c.headDimKey = 256;
  c.partialRotaryFactor = 0.25f;
  EXPECT_EQ(c.rotaryDimensions(), 64);
  c.partialRotaryFactor = 0.001f;
  EXPECT_EQ(c.rotaryDimensions(), 1);
  c.headDimKey.reset();
  EXPECT_EQ(c.headDim(), 8);  // hidden 32 over 4 heads

  const std::vector<bool> sparse = {false, true, true, true};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c.isSparseLayer(i), sparse[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(c.isLinearLayer(i), i % 2 == 0) << i;
  }
  c.numExperts = 0;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(c.isSparseLayer(i)) << i;

  auto tied = std::dynamic_pointer_cast<Qwen3NextModel>(loadTinyModel("tiny-qwen3-next-dk48"));
  ASSERT_TRUE(tied);
  EXPECT_FALSE(tied->lmHead);
  EXPECT_EQ(tied->kvHeads(), (std::vector<int>{2, 2, 2}));
  EXPECT_TRUE(tied->model->layers[2]->linearAttn);
}

TEST(Qwen3NextCompiledDecodeTest, SegmentPlansFollowTheLayerKinds) {
  auto c =
      json::decode<Qwen3NextConfiguration>(readText(tinyFolder("tiny-qwen3-next") / "config.json"));
  c.hiddenLayers = 48;
  c.fullAttentionInterval = 4;
  c.mlpOnlyLayers = {};
  Qwen3NextModelInner inner(c);
  ASSERT_EQ(inner.decodeSegments.size(), 13u);
  EXPECT_EQ(inner.faIdx, 3);
  EXPECT_EQ(inner.decodeSegments[0], (CompiledDecodeSegment{std::nullopt, {0, 1, 2}, 3}));
  EXPECT_EQ(inner.decodeSegments[1], (CompiledDecodeSegment{3, {4, 5, 6}, 7}));
  EXPECT_EQ(inner.decodeSegments[11], (CompiledDecodeSegment{43, {44, 45, 46}, 47}));
  EXPECT_EQ(inner.decodeSegments[12], (CompiledDecodeSegment{47, {}, std::nullopt}));
  EXPECT_TRUE(inner.layers[47]->selfAttn && !inner.layers[46]->selfAttn);

  c.hiddenLayers = 3;
  c.fullAttentionInterval = 1;
  Qwen3NextModelInner everyLayerAttends(c);
  ASSERT_EQ(everyLayerAttends.decodeSegments.size(), 4u);
  EXPECT_EQ(everyLayerAttends.decodeSegments[0], (CompiledDecodeSegment{std::nullopt, {}, 0}));
  EXPECT_EQ(everyLayerAttends.decodeSegments[3], (CompiledDecodeSegment{2, {}, std::nullopt}));
}

// Float16 models decode through the compiled segments, each step equal to the plain forward
// up to float16 rounding, with the same cache effects; a model whose last layer is linear ends
// on a segment that applies the final norm.
TEST(Qwen3NextCompiledDecodeTest, Float16DecodingEqualsThePlainPath) {
  for (const char* folder : {"tiny-qwen3-next", "tiny-qwen3-next-dk48"}) {
    SCOPED_TRACE(folder);
    auto model = tinyModel(folder, mx::float16);
    ASSERT_TRUE(model);
    auto cache = prefilled(*model, model->newCache(std::nullopt));
    EXPECT_LT(compiledAgainstPlain(*model, cache, 5), 1e-2f);
    EXPECT_EQ(model->model->compiledSegments.compiledCount(),
              static_cast<int>(model->model->decodeSegments.size()));
    // A step from the same caches, compiled and plain, leaves them alike (up to rounding).
    auto compiled = copied(cache), plain = copied(cache);
    model->operator()(tokens(6, 7), compiled, true);
    model->operator()(tokens(6, 7), plain, false);
    for (std::size_t i = 0; i < cache.size(); ++i) {
      EXPECT_EQ(compiled[i]->offset(), plain[i]->offset()) << i;
      if (auto* mamba = dynamic_cast<MambaCache*>(compiled[i].get())) {
        auto* other = dynamic_cast<MambaCache*>(plain[i].get());
        EXPECT_EQ((*mamba)[0]->dtype(), mx::float16);
        EXPECT_EQ((*mamba)[1]->dtype(), mx::float32);
        EXPECT_LT(maxAbsDifference(*(*mamba)[1], *(*other)[1]), 1e-2f) << i;
        EXPECT_LT(maxAbsDifference(*(*mamba)[0], *(*other)[0]), 1e-2f) << i;
      }
    }
  }
}

// Threads decoding through one float16 model at once, each tracing the segments anew while the
// others read the same layers, get the logits of one thread decoding alone.
TEST(Qwen3NextCompiledDecodeTest, ThreadsDecodingAtOnceGetTheLogitsOfOneAlone) {
  auto model = tinyModel("tiny-qwen3-next", mx::float16);
  const auto start = prefilled(*model, model->newCache(std::nullopt));
  const auto decode = [&] {
    auto cache = copied(start);
    std::vector<mx::array> logits;
    for (int i = 6; i < 10; ++i) {
      logits.push_back((*model)(tokens(i, i + 1), cache, true));
      mx::eval(logits.back());
    }
    return logits;
  };
  expectAloneOnEveryThread(decode, decode(), 0.0f);
  EXPECT_EQ(model->model->compiledSegments.compiledCount(),
            static_cast<int>(model->model->decodeSegments.size()));
}

TEST(Qwen3NextCompiledDecodeTest, DeclinesWhereItCannotServeTheStep) {
  struct Case {
    const char* name;
    mx::Dtype dtype;
    std::function<KVCacheList(Qwen3NextModel&)> cache;
    bool runsStep = true;
  };
  auto fresh = [](Qwen3NextModel& m) { return prefilled(m, m.newCache(std::nullopt)); };
  const Case cases[] = {
      {"bfloat16", mx::bfloat16, fresh},
      {"float32", mx::float32, fresh},
      {"left padding", mx::float16,
       [](Qwen3NextModel& m) {
         auto cache = m.newCache(std::nullopt);
         cache[0] = std::make_shared<MambaCache>(std::vector<int>{0});
         return prefilled(m, cache);
       }},
      // Swapped in after the prefill: the tiny heads of 16 are too narrow to quantize, so the
      // step itself is not run.
      {"quantized attention caches", mx::float16,
       [](Qwen3NextModel& m) {
         auto cache = prefilled(m, m.newCache(std::nullopt));
         for (std::size_t i = 0; i < cache.size(); ++i) {
           if (!m.model->layers[i]->isLinear) cache[i] = std::make_shared<QuantizedKVCache>(32, 8);
         }
         return cache;
       },
       false},
      {"not prefilled", mx::float16, [](Qwen3NextModel& m) { return m.newCache(std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = tinyModel("tiny-qwen3-next", c.dtype);
    auto cache = c.cache(*model);
    auto before = copied(cache);
    EXPECT_FALSE(model->model->compiledDecode(tokens(6, 7), cache));
    // Declining leaves the caches as they were.
    for (std::size_t i = 0; i < cache.size(); ++i)
      EXPECT_EQ(cache[i]->offset(), before[i]->offset()) << i;
    if (!c.runsStep) continue;
    // The step then runs layer by layer, as the plain path does.
    auto plain = copied(cache);
    auto a = (*model)(tokens(6, 7), cache, true);
    auto b = (*model)(tokens(6, 7), plain, false);
    EXPECT_EQ(maxAbsDifference(a, b), 0.0f);
    EXPECT_EQ(model->model->compiledSegments.compiledCount(), 0);
  }
}

// After a compiled step, parameters updated, a module replaced below the model and an adapter
// switched off are all seen by the next compiled step.
TEST(Qwen3NextCompiledDecodeTest, ChangesAfterACompiledStepAreSeen) {
  auto model = tinyModel("tiny-qwen3-next", mx::float16);
  auto cache = prefilled(*model, model->newCache(std::nullopt));
  ASSERT_LT(compiledAgainstPlain(*model, cache, 1), 1e-2f);
  auto& layer = *model->model->layers[0];

  auto& down = *std::dynamic_pointer_cast<DecoderMLP>(layer.mlp)->down;
  nn::ModuleParameters scaled =
      nn::ModuleParameters::unflattened(std::vector<std::pair<std::string, mx::array>>{
          {"model.layers.0.mlp.down_proj.weight", mx::multiply(down.weight, mx::array(3.0f))}});
  auto reference = (*model)(tokens(6, 7), copied(cache), true);
  model->update(scaled, nn::Verify::none);
  EXPECT_GT(maxAbsDifference((*model)(tokens(6, 7), copied(cache), false), reference), 1e-2f);
  EXPECT_LT(compiledAgainstPlain(*model, cache, 1), 1e-2f);

  // Replaced on the layer itself, not through the model's own update.
  auto adapter = LoRALinear::from(*layer.linearAttn->outProj, 2, 1.0f, 0.0f);
  auto* lora = dynamic_cast<LoRALinear*>(adapter.get());
  ASSERT_TRUE(lora);
  lora->loraB =
      mx::astype(mx::multiply(mx::ones(lora->loraB.shape()), mx::array(0.5f)), lora->loraB.dtype());
  nn::replaceModules(layer, {{"linear_attn.out_proj", adapter}});
  reference = (*model)(tokens(6, 7), copied(cache), false);
  EXPECT_LT(compiledAgainstPlain(*model, cache, 1), 1e-2f);

  setLoRAEnabled(*model, false);
  EXPECT_GT(maxAbsDifference((*model)(tokens(6, 7), copied(cache), false), reference), 1e-2f);
  EXPECT_LT(compiledAgainstPlain(*model, cache, 1), 1e-2f);
}

// Left padding on a fresh cache: the real positions and the state come out as if only the real
// tokens had been run, and the padded inputs that stay in the window are zeros; a state kept
// in float16 comes back as float32.
TEST(Qwen3NextGatedDeltaNetTest, LeftPaddingIsInvisibleToTheRealTokens) {
  const GatedDeltaNetShape shape{2, 4, 32, 8, 4};
  Qwen3NextGatedDeltaNet layer(16, shape, 1e-6f);
  test_support::randomizeParameters(layer, 21, 0.3f);
  const auto x = mx::random::normal({1, 6, 16}, mx::float32, 0.0f, 1.0f, mx::random::key(22));
  const int pad = 4;
  MambaCache padded(std::vector<int>{pad}), plain;
  const auto mask = padded.makeMask(6);
  ASSERT_TRUE(mask);
  const auto a = layer(x, mask, &padded);
  const auto b = layer(mx::slice(x, {0, pad, 0}, {1, 6, 16}), std::nullopt, &plain);
  EXPECT_LT(maxAbsDifference(mx::slice(a, {0, pad, 0}, {1, 6, 16}), b), 1e-5f);
  EXPECT_LT(maxAbsDifference(*padded[1], *plain[1]), 1e-5f);
  // The window's oldest entry is the last padded position.
  const auto window = *padded[0];
  EXPECT_EQ(mx::max(mx::abs(mx::slice(window, {0, 0, 0}, {1, 1, shape.convDim()}))).item<float>(),
            0.0f);

  MambaCache halfState;
  halfState.setSlot(1, mx::astype(*plain[1], mx::float16));
  layer(mx::slice(x, {0, 0, 0}, {1, 1, 16}), std::nullopt, &halfState);
  EXPECT_EQ(halfState[1]->dtype(), mx::float32);
  EXPECT_EQ(halfState[0]->shape(), (mx::Shape{1, 3, shape.convDim()}));
}

Weights publishedCheckpoint() {
  auto weights =
      mx::load_safetensors((tinyFolder("tiny-qwen3-next") / "model.safetensors").string()).first;
  return {weights.begin(), weights.end()};
}

// The published layout is told by its convolutions: behind a dense first layer its norms get
// their 1 and its experts are stacked; a converted checkpoint passes a second time unchanged.
TEST(Qwen3NextSanitizeTest, PublishedLayoutIsConvertedOnceWhateverTheFirstLayer) {
  auto model = tinyModel("tiny-qwen3-next", mx::float32);
  auto published = publishedCheckpoint();
  published.emplace("mtp.fc.weight", mx::zeros({2, 2}));
  const auto norm = published.at("model.layers.0.input_layernorm.weight");
  const auto gatedNorm = published.at("model.layers.0.linear_attn.norm.weight");
  auto once = model->sanitize(published);
  EXPECT_FALSE(once.contains("mtp.fc.weight"));
  EXPECT_FALSE(once.contains("model.layers.1.mlp.experts.0.up_proj.weight"));
  EXPECT_EQ(once.at("model.layers.1.mlp.switch_mlp.up_proj.weight").shape(),
            (mx::Shape{4, 16, 32}));
  EXPECT_EQ(once.at("model.layers.0.linear_attn.conv1d.weight").shape(), (mx::Shape{192, 4, 1}));
  EXPECT_LT(maxAbsDifference(once.at("model.layers.0.input_layernorm.weight"),
                             mx::add(norm, mx::array(1.0f))),
            1e-6f);
  EXPECT_EQ(maxAbsDifference(once.at("model.layers.0.linear_attn.norm.weight"), gatedNorm), 0.0f);
  auto twice = model->sanitize(once);
  ASSERT_EQ(twice.size(), once.size());
  for (const auto& [key, value] : once) EXPECT_EQ(maxAbsDifference(twice.at(key), value), 0.0f);
}

}  // namespace
