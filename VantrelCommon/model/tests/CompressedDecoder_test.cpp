// A tiny decoder built on the model interface and the shared attention call generates with
// every compressed scheme the way the generation loop drives it (prefill in chunks, the cache
// plan applied after each step, greedy decoding). Each compressed layer's attention is checked
// against a plain reference over what the cache stores, and a saved and reloaded prompt cache
// gives the same next logits.

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <unistd.h>

#include <filesystem>

#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"
#include "VantrelCommon/cache/tests/CompressedCacheTestSupport.h"
#include "VantrelCommon/cache/tests/TurboReference.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"
#include "test-support/ArrayValues.h"

using namespace VantrelCommon;
namespace mx = mlx::core;
using compressedtest::maxDifference;
using compressedtest::tempFile;
using test_support::floatValues;

namespace {

// The sizes depend on each other: kHidden equals kHeads * kHeadDim (4 * 64 = 256), and two
// key/value heads serve four query heads. Five layers leave one for turbo-quant in the schemes
// that protect the other four.
constexpr int kVocab = 96;
constexpr int kHidden = 256;
constexpr int kHeads = 4;
constexpr int kKVHeads = 2;
constexpr int kHeadDim = 64;
constexpr int kLayers = 5;

// Dividing by the square root of the input width keeps the output variance close to that of the
// input, so activations neither explode nor vanish across layers. The explicit key makes the
// weights the same on each run.
mx::array weight(int out, int in, uint64_t seed) {
  return mx::multiply(mx::random::normal({out, in}, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
                      mx::array(1.0f / std::sqrt(static_cast<float>(in))));
}

// What a compressed layer's attention should give: softmax attention over its stored history
// decoded (turbo-quant codes) or dequantized (variance-normalized tiles).
std::optional<mx::array> referenceFor(KVCache& cache, const mx::array& queries, float scale,
                                      const AttentionMaskMode& mask) {
  if (auto turbo = dynamic_cast<TurboQuantKVCache*>(&cache)) {
    // Before compression there is nothing to compare, so the caller skips the check, as it does
    // for the other cache types that reach the final return.
    if (!turbo->isCompressed()) return std::nullopt;
    auto [keys, values] = turbotest::decodedHistory(*turbo, kHeadDim);
    return turbotest::referenceAttention(queries, keys, values, scale, mask);
  }
  if (auto varn = dynamic_cast<VarianceNormalizedKVCache*>(&cache)) {
    auto [keys, values] = *varn->dequantizedKeysValues();
    return turbotest::referenceAttention(queries, keys, values, scale, mask);
  }
  return std::nullopt;
}

struct Attention {
  nn::Linear q, k, v, o;
  nn::RoPE rope{kHeadDim, false, 10000.0f};
  // Both pointers lead to members of the owning TinyDecoder, so all its layers update one maximum
  // and one count. The decoder must stay at the same address while its layers are in use.
  float* worstDeviation;
  int* checkedCalls;

  mx::array operator()(const mx::array& x, KVCache* cache, const AttentionMaskMode& mask) {
    const int b = x.shape(0), l = x.shape(1);
    // Splits {b, l, count * 64} into {b, count, l, 64}, the layout with heads before positions
    // that attention works on.
    auto heads = [&](const mx::array& y, int count) {
      return mx::transpose(mx::reshape(y, {b, l, count, kHeadDim}), {0, 2, 1, 3});
    };
    // The offset has to be read before the attention call adds the new keys to the cache. After a
    // first chunk of 64 tokens, the second chunk must be rotated from position 64, not from 0 or
    // 128.
    const int offset = cache ? cache->offset() : 0;
    mx::array queries = rope(heads(q(x), kHeads), offset);
    mx::array keys = rope(heads(k(x), kKVHeads), offset);
    mx::array values = heads(v(x), kKVHeads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    mx::array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    if (cache) {
      // The reference is built after the attention call because it reads the history from the
      // cache, which must already include this step's keys and values.
      if (auto expected = referenceFor(*cache, queries, scale, mask)) {
        *worstDeviation = std::max(*worstDeviation, maxDifference(out, *expected));
        ++*checkedCalls;
      }
    }
    return o(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, kHeads * kHeadDim}));
  }
};

class TinyDecoder : public LanguageModel, public KVCacheDimensionProvider {
 public:
  explicit TinyDecoder(uint64_t seed)
      : embedding_(mx::multiply(
            mx::random::normal({kVocab, kHidden}, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
            mx::array(0.5f))) {
    for (int i = 0; i < kLayers; ++i) {
      // Each layer uses the six seeds s to s + 5, and the step of 100 keeps layers apart: with
      // seed 4, layer 0 draws from 104 to 109 and layer 1 from 204 to 209. The embedding uses 4
      // itself.
      const uint64_t s = seed + 100 * (i + 1);
      layers_.push_back(std::unique_ptr<Layer>(new Layer{
          nn::RMSNorm(kHidden), nn::RMSNorm(kHidden),
          Attention{nn::Linear(weight(kHeads * kHeadDim, kHidden, s)),
                    nn::Linear(weight(kKVHeads * kHeadDim, kHidden, s + 1)),
                    nn::Linear(weight(kKVHeads * kHeadDim, kHidden, s + 2)),
                    nn::Linear(weight(kHidden, kHeads * kHeadDim, s + 3)),
                    nn::RoPE(kHeadDim, false, 10000.0f), &worstDeviation, &checkedCalls},
          nn::Linear(weight(512, kHidden, s + 4)), nn::Linear(weight(kHidden, 512, s + 5))}));
    }
  }

  std::vector<int> kvHeads() const override { return std::vector<int>(kLayers, kKVHeads); }

  // Returns the tokens unprocessed and leaves the cache alone, so chunking the prompt is up to the
  // caller.
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }

  using LanguageModel::operator();
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>& cache) override {
    mx::array h = embedding_(inputs);
    // One mask, built from the first layer's cache, serves all layers. This relies on the caches
    // advancing together, even when they are of different types.
    const AttentionMaskMode mask =
        createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr);
    for (int i = 0; i < kLayers; ++i) {
      auto& layer = *layers_[i];
      KVCache* c = cache ? (*cache)[i].get() : nullptr;
      h = mx::add(h, layer.attention(layer.inputNorm(h), c, mask));
      mx::array m = layer.postNorm(h);
      h = mx::add(h, layer.down(mx::multiply(mx::sigmoid(layer.up(m)), layer.up(m))));
    }
    // The embedding matrix doubles as the output projection, giving kVocab logits per position.
    return embedding_.asLinear(h);
  }

  // Neither value is ever reset, so they cover the whole life of a model, prefill and reloaded
  // caches included.
  float worstDeviation = 0.0f;
  int checkedCalls = 0;

 private:
  // The constructor fills this aggregate by position, so reordering the members means reordering
  // the initializers there as well.
  struct Layer {
    nn::RMSNorm inputNorm, postNorm;
    Attention attention;
    nn::Linear up, down;
  };
  nn::Embedding embedding_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

// Works for a batch of one only: the slice has shape {1, 1, kVocab} before it is flattened. The
// call also advances the cache by the number of tokens given.
mx::array lastLogits(TinyDecoder& model, const mx::array& tokens, const KVCacheList& cache) {
  mx::array logits = model(tokens, cache);
  return mx::reshape(mx::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), kVocab}),
                     {kVocab});
}

// MLX arrays are lazy, and item() is what forces the decoding step to be computed.
int greedyToken(const mx::array& logits) {
  return mx::argmax(logits).item<int>();
}

}  // namespace

TEST(CompressedDecoder, GeneratesWithEveryScheme) {
  mx::array prompt = mx::random::randint(0, kVocab, {1, 150}, mx::int32, mx::random::key(9));
  struct Scheme {
    const char* name;
    int turboLayers;  // layers left to turbo-quant (the others are protected)
    int varnLayers;
  };
  // Layers counted in neither column are expected to be QuantizedKVCache: 5 - 1 - 0 = 4 for
  // turbo4, none for turbo0v4 or varn.
  for (const Scheme& scheme :
       {Scheme{"turbo4", 1, 0}, Scheme{"turbo4v2", 1, 0}, Scheme{"turbo0v4", 5, 0},
        Scheme{"turbo8v4", 5, 0}, Scheme{"varn", 0, 5}}) {
    // A new model per scheme starts the deviation and the call count at zero, while the fixed seed
    // gives each scheme the same weights.
    TinyDecoder model(4);
    KVCacheRequestSettings settings;
    settings.kvScheme = scheme.name;
    settings.quantizedKVStart = 64;
    KVCachePlan plan = makeKVCachePlan(settings);
    KVCacheStorage storage(model.newCache(std::nullopt), plan);
    // Prefill in chunks of 64, the plan applied after every step as the generation loop does.
    // The last prompt position is the first decoding step.
    for (int start = 0; start < 149; start += 64) {
      // The chunks are 0 to 64, 64 to 128 and 128 to 149, which leaves token 149 for the first
      // decoding step.
      const int stop = std::min(149, start + 64);
      // Evaluating here runs the lazy graph of the chunk before the plan works on the caches.
      mx::eval(model(mx::slice(prompt, {0, start}, {1, stop}), storage.cache()));
      plan.apply(storage);
    }
    int turbo = 0, varn = 0, quantized = 0;
    for (const auto& layer : storage.cache()) {
      turbo += dynamic_cast<TurboQuantKVCache*>(layer.get()) != nullptr;
      varn += dynamic_cast<VarianceNormalizedKVCache*>(layer.get()) != nullptr;
      quantized += dynamic_cast<QuantizedKVCache*>(layer.get()) != nullptr;
    }
    EXPECT_EQ(turbo, scheme.turboLayers) << scheme.name;
    EXPECT_EQ(varn, scheme.varnLayers) << scheme.name;
    EXPECT_EQ(quantized, kLayers - scheme.turboLayers - scheme.varnLayers) << scheme.name;
    EXPECT_TRUE(storage.isApplicationTerminal()) << scheme.name;

    // Greedy decoding: every step goes through the compressed kernels.
    int token =
        greedyToken(lastLogits(model, mx::slice(prompt, {0, 149}, {1, 150}), storage.cache()));
    // Feeding prompt token 149 brought the cache to 150 positions and these six steps bring it to
    // 156. The plan is no longer applied, since it was already terminal after prefill.
    for (int step = 0; step < 6; ++step) {
      token = greedyToken(lastLogits(model, mx::full({1, 1}, token, mx::int32), storage.cache()));
      ASSERT_GE(token, 0);
    }
    // Guards the check that follows: the deviation starts at 0, so it would pass even if no call
    // had been compared with the reference.
    EXPECT_GT(model.checkedCalls, 0) << scheme.name;
    EXPECT_LT(model.worstDeviation, 1e-4f) << scheme.name;
    auto statuses = kvCacheLayerStatuses(storage.cache(), plan.configuration);
    for (const auto& status : statuses) {
      EXPECT_EQ(status.state, KVCacheLayerStatus::State::active) << scheme.name;
    }

    // Save and reload: the next logits are the same.
    const auto file = tempFile(std::string(scheme.name) + ".safetensors");
    savePromptCache(file, storage.cache());
    auto [restored, metadata] = loadPromptCache(file);
    // 149 prefilled tokens, one last prompt token and six generated ones make 156. The token
    // picked last has not been fed to the model yet.
    EXPECT_EQ(restored[2]->offset(), 156) << scheme.name;
    mx::array next = mx::full({1, 1}, token, mx::int32);
    // The same unseen token goes through both caches. Saving had to come first, because each
    // lastLogits call appends the token to the cache it is given.
    mx::array fromRestored = lastLogits(model, next, restored);
    mx::array fromLive = lastLogits(model, next, storage.cache());
    EXPECT_LT(maxDifference(fromRestored, fromLive), 1e-4f) << scheme.name;
  }
}
