// The attention half of a decoder layer as one fused operation for a decoding step, against the
// same layers composed through attentionWithCacheUpdate, at every instruction set: the output,
// and the cache (plain or rotating) left in the same state.

#include "VantrelCommon/model/FusedAttentionBlock.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/Gemma.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "cpu-kernels/Isa.h"
#include "nn/Normalization.h"
#include "nn/QuantizedLinear.h"
#include "support/ExpectClose.h"
#include "test-support/ArrayValues.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

using modeltest::expectClose;

std::shared_ptr<nn::Linear> quantized(int out, int in, int groupSize, int bits, bool bias) {
  auto q = mx::quantize(mx::random::normal({out, in}), groupSize, bits, "affine");
  std::optional<mx::array> b;
  if (bias) b = mx::random::normal({out}) * 0.1f;
  return std::make_shared<nn::QuantizedLinear>(q[0], b, mx::astype(q[1], mx::float16),
                                               mx::astype(q[2], mx::float16), groupSize, bits);
}

std::shared_ptr<nn::Linear> dense(int out, int in, bool bias) {
  std::optional<mx::array> b;
  if (bias) b = mx::random::normal({out}) * 0.1f;
  return std::make_shared<nn::Linear>(mx::random::normal({out, in}) * 0.1f, b);
}

// An RMS norm over D features with a random weight: the plain one, or Gemma's (1 + w).
std::shared_ptr<nn::UnaryLayer> randomNorm(int D, float eps, bool gemma) {
  if (gemma) {
    auto norm = std::make_shared<Gemma::RMSNorm>(D, eps);
    norm->weight = mx::random::uniform(-0.5f, 0.5f, {D});
    return norm;
  }
  auto norm = std::make_shared<nn::RMSNorm>(D, eps);
  norm->weight = mx::random::uniform(0.5f, 1.5f, {D});
  return norm;
}

// One attention half: its layers, and the layer's composed step as the dense decoders run it.
struct Half {
  int H = 64;
  std::shared_ptr<nn::UnaryLayer> inputNorm;
  std::shared_ptr<nn::Linear> q, k, v, o;
  std::shared_ptr<nn::UnaryLayer> queryNorm, keyNorm, postNorm;
  std::shared_ptr<nn::RoPELayer> rope;
  int heads = 4, kvHeads = 2, headDim = 16;

  AttentionBlockLayers layers() {
    AttentionBlockLayers l;
    l.inputNorm = inputNorm.get();
    l.q = q.get();
    l.k = k.get();
    l.v = v.get();
    l.o = o.get();
    l.queryNorm = queryNorm.get();
    l.keyNorm = keyNorm.get();
    l.postNorm = postNorm.get();
    l.rope = rope.get();
    l.heads = heads;
    l.kvHeads = kvHeads;
    l.headDim = headDim;
    l.scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    return l;
  }

  mx::array composed(const mx::array& h, KVCache* cache) {
    const int L = h.shape(1);
    const auto n = (*inputNorm)(h);
    auto qh = mx::reshape((*q)(n), {1, L, heads, headDim});
    auto kh = mx::reshape((*k)(n), {1, L, kvHeads, headDim});
    auto vh = mx::transpose(mx::reshape((*v)(n), {1, L, kvHeads, headDim}), {0, 2, 1, 3});
    if (queryNorm) {
      qh = (*queryNorm)(qh);
      kh = (*keyNorm)(kh);
    }
    auto qr = applyRotaryPosition(*rope, mx::transpose(qh, {0, 2, 1, 3}), cache);
    auto kr = applyRotaryPosition(*rope, mx::transpose(kh, {0, 2, 1, 3}), cache);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    auto a = attentionWithCacheUpdate(
        qr, kr, vh, cache, scale, L > 1 ? AttentionMaskMode::causal() : AttentionMaskMode::none());
    const auto branch = (*o)(mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, L, -1}));
    return h + (postNorm ? (*postNorm)(branch) : branch);
  }
};

struct Case {
  std::string name;
  bool quantize = true;
  int bits = 4;
  bool bias = false;
  bool headNorms = false;
  int rotaryDimensions = 16;
  bool traditional = false;
  int heads = 4;
  int kvHeads = 2;
  std::optional<StringOrNumberMap> ropeScaling;  // of the rotary factory
  bool postNorm = false;                         // the branch normed before the residual
  bool gemmaNorms = false;                       // every norm Gemma's (weight 1 + w)
};

Half makeHalf(const Case& c) {
  Half half;
  half.heads = c.heads;
  half.kvHeads = c.kvHeads;
  const int D = half.headDim, H = half.H;
  auto projection = [&](int out, int in, bool bias) {
    return c.quantize ? quantized(out, in, 32, c.bits, bias) : dense(out, in, bias);
  };
  half.inputNorm = randomNorm(H, 1e-5f, c.gemmaNorms);
  if (c.postNorm) half.postNorm = randomNorm(H, 1e-6f, c.gemmaNorms);
  half.q = projection(c.heads * D, H, c.bias);
  half.k = projection(c.kvHeads * D, H, c.bias);
  half.v = projection(c.kvHeads * D, H, c.bias);
  half.o = projection(H, c.heads * D, c.bias);
  if (c.headNorms) {
    half.queryNorm = randomNorm(D, 1e-6f, c.gemmaNorms);
    half.keyNorm = randomNorm(D, 1e-6f, c.gemmaNorms);
  }
  half.rope =
      initializeRope(c.rotaryDimensions, 10000.0f, c.traditional, c.ropeScaling, std::nullopt);
  return half;
}

// A plain cache holding a 5-position prompt, written by the composed layers.
std::shared_ptr<KVCacheSimple> promptCache(Half& half, const mx::array& prompt) {
  auto cache = std::make_shared<KVCacheSimple>();
  auto out = half.composed(prompt, cache.get());
  mx::eval(out, *cache->keys(), *cache->values());
  return cache;
}

// One decoding step through the fused block on one cache and through the composed layers on
// its twin: the same output, the caches left alike, and the step written into the fused cache's
// storage in place (always, or where the step keeps the storage's shape).
template <class Cache>
void expectAStepLikeTheComposedLayers(Half& half, Cache& fusedCache, Cache& composedCache,
                                      bool alwaysInPlace) {
  const auto h = mx::random::normal({1, 1, half.H});
  const mx::array expected = half.composed(h, &composedCache);
  const mx::Shape before = fusedCache.keys()->shape();
  const float* storage = fusedCache.keys()->template data<float>();
  const std::optional<mx::array> actual =
      fusedResidualAttention(h, half.layers(), AttentionMaskMode::none(), &fusedCache);
  ASSERT_TRUE(actual.has_value());
  EXPECT_STREQ(actual->primitive().name(), "CpuAttentionBlock");
  std::vector<mx::array> all = {expected, *actual};
  for (Cache* cache : {&fusedCache, &composedCache}) {
    for (const auto& a : cache->innerState()) all.push_back(a);
  }
  mx::eval(all);
  // Nothing else held the storage: the step was written into it in place.
  if (alwaysInPlace || fusedCache.keys()->shape() == before) {
    EXPECT_EQ(fusedCache.keys()->template data<float>(), storage);
  }
  const float tolerance = 2e-5f * mx::max(mx::abs(expected)).item<float>();
  expectClose(*actual, expected, tolerance);
  ASSERT_EQ(fusedCache.offset(), composedCache.offset());
  ASSERT_EQ(fusedCache.metaState(), composedCache.metaState());
  ASSERT_EQ(fusedCache.keys()->shape(), composedCache.keys()->shape());
  const auto fusedState = fusedCache.state(), composedState = composedCache.state();
  ASSERT_EQ(fusedState[0].shape(), composedState[0].shape());
  for (int i = 0; i < 2; ++i) expectClose(fusedState[i], composedState[i], 1e-5f);
}

// Several decoding steps: each step's output, and after it the cache's offset, storage shape and
// the valid positions of its keys and values, match the composed layers on a twin cache.
TEST(FusedAttentionBlockTest, DecodingStepsMatchTheComposedLayersAndLeaveTheSameCache) {
  const std::vector<Case> cases = {
      {"4-bit"},
      {"8-bit with biases", true, 8, true},
      {"dense with head norms", false, 4, false, true},
      {"partial traditional rotary, one key/value head", true, 4, false, false, 8, true, 4, 1},
      {"as many key/value heads as query heads", true, 4, true, true, 16, false, 2, 2},
      {"linear rotary scaling", true, 4, false, false, 16, false, 4, 2,
       StringOrNumberMap{{"type", StringOrNumber::string("linear")},
                         {"factor", StringOrNumber::float_(4.0f)}}},
      {"Llama 3 rotary frequencies", true, 4, true, false, 16, false, 4, 2,
       StringOrNumberMap{{"rope_type", StringOrNumber::string("llama3")},
                         {"factor", StringOrNumber::float_(8.0f)},
                         {"original_max_position_embeddings", StringOrNumber::int_(4)}}},
      {.name = "a post norm", .postNorm = true},
      {.name = "Gemma norms: input, head and post norms",
       .bits = 5,
       .headNorms = true,
       .heads = 4,
       .kvHeads = 1,
       .postNorm = true,
       .gemmaNorms = true},
  };
  for (const auto& c : cases) {
    mx::random::seed(11);
    Half half = makeHalf(c);
    for (auto isa : cpu_kernels::usableIsas()) {
      SCOPED_TRACE(c.name + ", " + cpu_kernels::isaName(isa));
      cpu_kernels::setActiveIsa(isa);
      const auto prompt = mx::random::normal({1, 5, half.H});
      auto composedCache = promptCache(half, prompt);
      auto fusedCache = promptCache(half, prompt);
      for (int step = 0; step < 3; ++step) {
        expectAStepLikeTheComposedLayers(half, *fusedCache, *composedCache, true);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

// Decoding steps over rotating caches, wrapping past their capacity: each step's output, and
// after it the cache's bookkeeping, storage and returned positions, match the composed layers
// on a twin cache. The storage is grown by a step, cut to the capacity after a prompt longer
// than it, and written in place around the ring, before and after a preserved prefix.
TEST(FusedAttentionBlockTest, StepsOverARotatingCacheWrapAsItsOwnUpdate) {
  struct RingCase {
    std::string name;
    int capacity;
    int keep;
    int step;
    std::vector<int> chunks;  // the prompt's chunks, written by the composed layers
  };
  const std::vector<RingCase> rings = {
      {"grown by a step, then wrapped", 8, 0, 2, {5}},
      {"cut to the capacity after a longer prompt", 8, 0, 256, {5, 6}},
      {"a preserved prefix", 7, 2, 3, {4}},
      {"a preserved prefix, cut after a longer prompt", 7, 2, 256, {4, 5}},
      {"a full window after its prompt", 6, 0, 256, {6}},
  };
  const std::vector<Case> halves = {
      {"4-bit"}, {.name = "Gemma norms", .headNorms = true, .postNorm = true, .gemmaNorms = true}};
  for (const auto& c : halves) {
    for (const auto& ring : rings) {
      mx::random::seed(14);
      Half half = makeHalf(c);
      for (auto isa : cpu_kernels::usableIsas()) {
        SCOPED_TRACE(c.name + ", " + ring.name + ", " + cpu_kernels::isaName(isa));
        cpu_kernels::setActiveIsa(isa);
        auto composedCache = std::make_shared<RotatingKVCache>(ring.capacity, ring.keep, ring.step);
        auto fusedCache = std::make_shared<RotatingKVCache>(ring.capacity, ring.keep, ring.step);
        for (int length : ring.chunks) {
          const auto chunk = mx::random::normal({1, length, half.H});
          mx::eval(half.composed(chunk, composedCache.get()),
                   half.composed(chunk, fusedCache.get()));
        }
        for (int step = 0; step < 2 * ring.capacity + 1; ++step) {
          SCOPED_TRACE("step " + std::to_string(step));
          expectAStepLikeTheComposedLayers(half, *fusedCache, *composedCache, false);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

// The block's gradient is that of its composition, which must compute what the layers do: with
// Gemma norms, a post norm and a wrapped rotating cache (the step written at a slot other than
// its position), the gradient with respect to h is the composed layers'.
TEST(FusedAttentionBlockTest, TheGradientIsTheComposedLayers) {
  mx::random::seed(15);
  Half half =
      makeHalf({.name = "Gemma norms", .headNorms = true, .postNorm = true, .gemmaNorms = true});
  auto ring = std::make_shared<RotatingKVCache>(8, 0, 256);
  mx::eval(half.composed(mx::random::normal({1, 5, half.H}), ring.get()));
  for (int step = 0; step < 6; ++step)
    mx::eval(half.composed(mx::random::normal({1, 1, half.H}), ring.get()));
  ASSERT_TRUE(ring->isWrapped());
  ASSERT_NE(ring->idx(), ring->offset());
  auto fused = [&](const std::vector<mx::array>& in) {
    auto cache = ring->copy();
    auto out = fusedResidualAttention(in[0], half.layers(), AttentionMaskMode::none(), cache.get());
    EXPECT_TRUE(out.has_value());
    return std::vector<mx::array>{mx::sum(out ? *out : in[0])};
  };
  auto composed = [&](const std::vector<mx::array>& in) {
    auto cache = ring->copy();
    return std::vector<mx::array>{mx::sum(half.composed(in[0], cache.get()))};
  };
  const auto h = mx::random::normal({1, 1, half.H});
  const auto expected = mx::vjp(composed, {h}, {mx::array(1.0f)}).second[0];
  const auto actual = mx::vjp(fused, {h}, {mx::array(1.0f)}).second[0];
  expectClose(actual, expected, 1e-4f * mx::max(mx::abs(expected)).item<float>());
}

// A copy of the cache shares its storage: the fused step writes into its own copy of the storage
// then, and the other cache still reads what it held.
TEST(FusedAttentionBlockTest, SharedStorageIsCopiedNotOverwritten) {
  mx::random::seed(12);
  Half half = makeHalf({"4-bit"});
  auto cache = promptCache(half, mx::random::normal({1, 5, half.H}));
  auto twin = std::static_pointer_cast<KVCacheSimple>(cache->copy());
  const mx::array held = *cache->keys();
  const auto before = test_support::floatValues(held);
  auto out = fusedResidualAttention(mx::random::normal({1, 1, half.H}), half.layers(),
                                    AttentionMaskMode::none(), cache.get());
  ASSERT_TRUE(out.has_value());
  mx::eval(*out, *cache->keys(), *cache->values());
  EXPECT_EQ(test_support::floatValues(held), before);
  EXPECT_EQ(twin->offset(), 5);
  EXPECT_EQ(cache->offset(), 6);
  expectClose(twin->state()[0], mx::slice(held, {0, 0, 0, 0}, {1, 2, 5, 16}), 0.0f);
}

// Steps the fused block does not serve leave the cache as it was, for the caller to compose.
TEST(FusedAttentionBlockTest, OtherStepsAreLeftToTheComposedLayers) {
  mx::random::seed(13);
  Half half = makeHalf({"4-bit"});
  const auto step = mx::random::normal({1, 1, half.H});
  {
    SCOPED_TRACE("a prompt chunk");
    auto cache = promptCache(half, mx::random::normal({1, 5, half.H}));
    EXPECT_FALSE(fusedResidualAttention(mx::random::normal({1, 2, half.H}), half.layers(),
                                        AttentionMaskMode::causal(), cache.get()));
    EXPECT_EQ(cache->offset(), 5);
  }
  {
    SCOPED_TRACE("no room left in the storage");
    auto cache = std::make_shared<KVCacheSimple>();
    cache->setStep(5);
    mx::eval(half.composed(mx::random::normal({1, 5, half.H}), cache.get()));
    EXPECT_FALSE(
        fusedResidualAttention(step, half.layers(), AttentionMaskMode::none(), cache.get()));
    EXPECT_EQ(cache->offset(), 5);
  }
  {
    SCOPED_TRACE("a mask array");
    auto cache = promptCache(half, mx::random::normal({1, 5, half.H}));
    EXPECT_FALSE(fusedResidualAttention(step, half.layers(),
                                        AttentionMaskMode::array(mx::zeros({1, 6})), cache.get()));
  }
  {
    SCOPED_TRACE("no cache, a rotating cache before its first write");
    EXPECT_FALSE(fusedResidualAttention(step, half.layers(), AttentionMaskMode::none(), nullptr));
    RotatingKVCache rotating(8, 0);
    EXPECT_FALSE(fusedResidualAttention(step, half.layers(), AttentionMaskMode::none(), &rotating));
  }
  {
    SCOPED_TRACE("a norm of another kind");
    Half other = makeHalf({"4-bit"});
    other.inputNorm = std::make_shared<nn::LayerNorm>(other.H);
    auto cache = promptCache(half, mx::random::normal({1, 5, half.H}));
    EXPECT_FALSE(
        fusedResidualAttention(step, other.layers(), AttentionMaskMode::none(), cache.get()));
    EXPECT_EQ(cache->offset(), 5);
  }
  {
    SCOPED_TRACE("half-precision activations");
    auto cache = promptCache(half, mx::random::normal({1, 5, half.H}));
    EXPECT_FALSE(fusedResidualAttention(mx::astype(step, mx::bfloat16), half.layers(),
                                        AttentionMaskMode::none(), cache.get()));
  }
}

}  // namespace
