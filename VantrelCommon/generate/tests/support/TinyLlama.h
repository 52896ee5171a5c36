#pragma once

// A tiny random Llama-shaped decoder on the layer set and the shared attention call: token
// embedding, layers of RMS norm, grouped-query attention with rotary positions and a gated MLP,
// a final norm and an untied output head. Weights are drawn from the seed; `noise` adds a second
// seeded draw scaled by it to every weight, so a draft model can be a perturbed copy of a main
// model that agrees with it only part of the time. Its prompt preparation walks the prompt in
// chunks and leaves the last token for the first decoding step, or runs the whole prompt and
// returns the last logits. Caches come from the model interface's default (growing, or rotating
// and quantized as the parameters ask). Asked through the model state, it emits what a
// multi-token-prediction drafter needs of its target.

#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"

namespace test_support {

class TinyLlama final : public VantrelCommon::LanguageModel,
                        public VantrelCommon::KVCacheDimensionProvider {
 public:
  struct Options {
    int vocabulary = 64;
    int hidden = 32;
    int layers = 2;
    int heads = 4;
    int kvHeads = 2;
    int intermediate = 64;
    std::uint64_t seed = 1;
    float noise = 0;
    std::uint64_t noiseSeed = 1000;
    bool wholePromptPrefill = false;
  };

  explicit TinyLlama(Options options)
      : options_(options), rope_(options.hidden / options.heads, false, 10000.0f) {
    namespace mx = mlx::core;
    std::uint64_t next = options.seed * 7919;
    auto weight = [&](int out, int in) {
      const std::uint64_t k = next++;
      mx::array w =
          mx::random::normal({out, in}, mx::float32, 0.0f, 1.0f / std::sqrt(static_cast<float>(in)),
                             mx::random::key(k));
      if (options_.noise != 0) {
        w = w + mx::random::normal({out, in}, mx::float32, 0.0f,
                                   options_.noise / std::sqrt(static_cast<float>(in)),
                                   mx::random::key(options_.noiseSeed * 104729 + k));
      }
      mx::eval(w);
      return w;
    };
    const int d = headDim();
    embedding_ = std::make_shared<nn::Embedding>(weight(options.vocabulary, options.hidden));
    registerModule("embed_tokens", embedding_);
    for (int i = 0; i < options.layers; ++i) {
      auto layer = std::make_shared<Layer>(options.hidden);
      layer->q = std::make_shared<nn::Linear>(weight(options.heads * d, options.hidden));
      layer->k = std::make_shared<nn::Linear>(weight(options.kvHeads * d, options.hidden));
      layer->v = std::make_shared<nn::Linear>(weight(options.kvHeads * d, options.hidden));
      layer->o = std::make_shared<nn::Linear>(weight(options.hidden, options.heads * d));
      layer->gate = std::make_shared<nn::Linear>(weight(options.intermediate, options.hidden));
      layer->up = std::make_shared<nn::Linear>(weight(options.intermediate, options.hidden));
      layer->down = std::make_shared<nn::Linear>(weight(options.hidden, options.intermediate));
      layer->registerAll();
      layers_.push_back(std::move(layer));
    }
    registerModules("layers", layers_);
    norm_ = std::make_shared<nn::RMSNorm>(options.hidden);
    registerModule("norm", norm_);
    lmHead_ = std::make_shared<nn::Linear>(weight(options.vocabulary, options.hidden));
    registerModule("lm_head", lmHead_);
  }

  std::vector<int> kvHeads() const override {
    return std::vector<int>(options_.layers, options_.kvHeads);
  }

  using VantrelCommon::LanguageModel::operator();
  using VantrelCommon::LanguageModel::prepare;

  // inputs [B, L] -> logits [B, L, V].
  mlx::core::array operator()(const mlx::core::array& inputs,
                              const std::optional<VantrelCommon::KVCacheList>& cache) override {
    return (*lmHead_)(hiddenStates(inputs, cache));
  }

  // A state asking for drafter keys gets, as a multi-token-prediction target gives them, the
  // final hidden states of every position and the first layer's cache as the shared entry.
  VantrelCommon::LMOutput operator()(
      const VantrelCommon::LMInput::Text& input,
      const std::optional<VantrelCommon::KVCacheList>& cache,
      const std::optional<VantrelCommon::LMOutput::State>& state) override {
    namespace vc = VantrelCommon;
    if (!state || !state->get(vc::mtpEmitFlagKey).value_or(false)) {
      return vc::LMOutput((*this)(input.tokens, cache));
    }
    const mlx::core::array hidden = hiddenStates(input.tokens, cache);
    vc::LMOutput::State out = *state;
    out.set(vc::mtpLastHiddenStatesKey, hidden);
    if (cache && !cache->empty()) {
      const auto kv = (*cache)[0]->state();
      if (kv.size() == 2) {
        out.set(vc::mtpSharedKVStatesKey, vc::MTPSharedKV{{"full_attention", {kv[0], kv[1]}}});
      }
      out.set(vc::mtpSharedKVOffsetsKey,
              vc::MTPSharedKVIntegers{{"full_attention", (*cache)[0]->offset()}});
      out.set(vc::mtpSharedKVSourceIndicesKey, vc::MTPSharedKVIntegers{{"full_attention", 0}});
    }
    return vc::LMOutput((*lmHead_)(hidden), out);
  }

  // The final normalized hidden states [B, L, hidden].
  mlx::core::array hiddenStates(const mlx::core::array& inputs,
                                const std::optional<VantrelCommon::KVCacheList>& cache) {
    namespace mx = mlx::core;
    mx::array h = (*embedding_)(inputs);
    const VantrelCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
    const VantrelCommon::AttentionMaskMode mask = VantrelCommon::createAttentionMask(h, first);
    const int b = h.shape(0), l = h.shape(1), d = headDim();
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    for (int i = 0; i < options_.layers; ++i) {
      Layer& layer = *layers_[i];
      VantrelCommon::KVCache* c = cache ? (*cache)[i].get() : nullptr;
      const int offset = c ? c->offset() : 0;
      auto heads = [&](const mx::array& y, int count) {
        return mx::transpose(mx::reshape(y, {b, l, count, d}), {0, 2, 1, 3});
      };
      const mx::array x = (*layer.inputNorm)(h);
      const mx::array q = rope_(heads((*layer.q)(x), options_.heads), offset);
      const mx::array k = rope_(heads((*layer.k)(x), options_.kvHeads), offset);
      const mx::array v = heads((*layer.v)(x), options_.kvHeads);
      const mx::array attended = VantrelCommon::attentionWithCacheUpdate(q, k, v, c, scale, mask);
      h = h + (*layer.o)(
                  mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {b, l, options_.heads * d}));
      const mx::array m = (*layer.postNorm)(h);
      h = h + (*layer.down)(
                  mx::multiply(mx::sigmoid((*layer.gate)(m)) * (*layer.gate)(m), (*layer.up)(m)));
    }
    return (*norm_)(h);
  }

  VantrelCommon::PrepareResult prepare(const VantrelCommon::LMInput& input,
                                       const VantrelCommon::KVCacheList& cache,
                                       const std::optional<VantrelCommon::LMOutput::State>&,
                                       const VantrelCommon::PrefillParameters& prefill) override {
    namespace mx = mlx::core;
    using VantrelCommon::PrepareResult;
    const mx::array tokens =
        input.text.tokens.ndim() == 1 ? input.text.tokens : mx::reshape(input.text.tokens, {-1});
    const int L = tokens.shape(0);
    const std::optional<VantrelCommon::KVCacheList> caches =
        cache.empty() ? std::nullopt : std::optional(cache);
    auto run = [&](const mx::array& part) {
      mx::array logits = (*this)(mx::expand_dims(part, 0), caches);
      std::vector<mx::array> arrays{logits};
      for (const auto& c : cache) {
        for (auto& a : c->innerState()) arrays.push_back(a);
      }
      mx::eval(arrays);
      return logits;
    };
    if (options_.wholePromptPrefill) {
      return PrepareResult::logits(VantrelCommon::LMOutput(run(tokens)));
    }
    const int processed =
        prefill.forEachChunk(L, 1, VantrelCommon::PrefillParameters::defaultStepSize, std::nullopt,
                             [&](int begin, int end) { run(mx::slice(tokens, {begin}, {end})); });
    return PrepareResult::tokens(VantrelCommon::LMInput::Text(mx::slice(tokens, {processed}, {L})));
  }

  int vocabulary() const { return options_.vocabulary; }

 private:
  struct Layer : nn::Module {
    explicit Layer(int hidden)
        : inputNorm(std::make_shared<nn::RMSNorm>(hidden)),
          postNorm(std::make_shared<nn::RMSNorm>(hidden)) {}
    void registerAll() {
      registerModule("input_layernorm", inputNorm);
      registerModule("post_attention_layernorm", postNorm);
      registerModule("q_proj", q);
      registerModule("k_proj", k);
      registerModule("v_proj", v);
      registerModule("o_proj", o);
      registerModule("gate_proj", gate);
      registerModule("up_proj", up);
      registerModule("down_proj", down);
    }
    std::shared_ptr<nn::RMSNorm> inputNorm, postNorm;
    std::shared_ptr<nn::Linear> q, k, v, o, gate, up, down;
  };

  int headDim() const { return options_.hidden / options_.heads; }

  Options options_;
  std::shared_ptr<nn::Embedding> embedding_;
  std::vector<std::shared_ptr<Layer>> layers_;
  std::shared_ptr<nn::RMSNorm> norm_;
  std::shared_ptr<nn::Linear> lmHead_;
  nn::RoPE rope_;
};

}  // namespace test_support
