#include "VantrelLLM/DenseDecoder.h"

#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/GatedMLP.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

void require(bool condition, const std::string& context, const std::string& problem) {
  if (!condition) throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
}

std::string atLeast(const std::string& key, int minimum, int value) {
  return key + " must be at least " + std::to_string(minimum) + ", got " + std::to_string(value);
}

// Elements of one weight matrix: both sides must stay addressable as 32-bit sizes.
bool fitsMatrix(std::int64_t rows, std::int64_t columns) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  return rows <= limit && columns <= limit && rows * columns <= (std::int64_t{1} << 40);
}

constexpr int kMaximumLayers = 4096;

}  // namespace

void DecoderLayout::check(const std::string& context) const {
  require(hiddenSize >= 1, context, atLeast("hidden_size", 1, hiddenSize));
  require(hiddenLayers >= 0, context,
          "num_hidden_layers must not be negative, got " + std::to_string(hiddenLayers));
  // Each block is a tree of modules: a hostile count must not exhaust memory while building.
  require(hiddenLayers <= kMaximumLayers, context,
          "num_hidden_layers must be at most " + std::to_string(kMaximumLayers) + ", got " +
              std::to_string(hiddenLayers));
  require(intermediateSize >= 1, context, atLeast("intermediate_size", 1, intermediateSize));
  require(attentionHeads >= 1, context, atLeast("num_attention_heads", 1, attentionHeads));
  require(kvHeads >= 1, context, atLeast("num_key_value_heads", 1, kvHeads));
  require(attentionHeads % kvHeads == 0, context,
          "num_attention_heads (" + std::to_string(attentionHeads) +
              ") must be a multiple of num_key_value_heads (" + std::to_string(kvHeads) + ")");
  require(headDim >= 1, context, atLeast("head_dim", 1, headDim));
  require(headDim % 2 == 0, context,
          "head_dim must be even for the rotary embedding, got " + std::to_string(headDim));
  require(vocabularySize >= 1, context, atLeast("vocab_size", 1, vocabularySize));
  require(std::isfinite(rmsNormEps) && rmsNormEps >= 0, context,
          "rms_norm_eps must be a finite number not below 0");
  const std::int64_t qWidth = std::int64_t{attentionHeads} * headDim;
  const std::int64_t kvWidth = std::int64_t{kvHeads} * headDim;
  require(fitsMatrix(qWidth, hiddenSize) && fitsMatrix(kvWidth, hiddenSize) &&
              fitsMatrix(intermediateSize, hiddenSize) && fitsMatrix(vocabularySize, hiddenSize),
          context, "the layer sizes are too large");
  if (!rope) runtime::fatal("DecoderLayout without a rotary layer");
  // The refusal of the rotary factory surfaces here, before any block is built.
  rope();
}

DecoderAttention::DecoderAttention(const DecoderLayout& layout)
    : heads(layout.attentionHeads),
      kvHeads(layout.kvHeads),
      headDim(layout.headDim),
      scale(std::pow(static_cast<float>(layout.headDim), -0.5f)),
      wq(std::make_shared<nn::Linear>(layout.hiddenSize, heads * headDim, layout.qkvBias)),
      wk(std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, layout.qkvBias)),
      wv(std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, layout.qkvBias)),
      wo(std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, layout.outputBias)),
      rope(layout.rope()) {
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  if (layout.qkNorm) {
    qNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
    kNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
  }
}

mx::array DecoderAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  auto q = mx::reshape((*wq)(x), {B, L, heads, -1});
  auto k = mx::reshape((*wk)(x), {B, L, kvHeads, -1});
  auto v = mx::reshape((*wv)(x), {B, L, kvHeads, -1});
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  v = mx::transpose(v, {0, 2, 1, 3});
  // The offset is read before the cache takes this step's positions.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1});
  return (*wo)(o);
}

DecoderMLP::DecoderMLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias)) {
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

mx::array DecoderMLP::operator()(const mx::array& x) {
  return swiGLUMLPForward(*gate, *down, *up, x);
}

DecoderBlock::DecoderBlock(const DecoderLayout& layout)
    : attention(std::make_shared<DecoderAttention>(layout)),
      mlp(std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize, layout.mlpBias)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)) {
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array DecoderBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                   KVCache* cache) {
  auto r = (*attention)((*inputLayerNorm)(h), mask, cache);
  auto x = h + r;
  return x + (*mlp)((*postAttentionLayerNorm)(x));
}

DecoderModelInner::DecoderModelInner(const DecoderLayout& layout)
    : embedTokens(std::make_shared<nn::Embedding>(layout.vocabularySize, layout.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)) {
  layers.reserve(layout.hiddenLayers);
  for (int i = 0; i < layout.hiddenLayers; ++i) {
    layers.push_back(std::make_shared<DecoderBlock>(layout));
  }
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

mx::array DecoderModelInner::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  if (cache && cache->size() < layers.size()) {
    runtime::fatal("a decoder was given fewer caches than it has blocks");
  }
  auto h = (*embedTokens)(tokens);
  auto cacheAt = [&](std::size_t i) { return cache ? (*cache)[i].get() : nullptr; };
  const auto mask = createAttentionMask(h, layers.empty() ? nullptr : cacheAt(0));
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cacheAt(i));
  return (*norm)(h);
}

DenseDecoderModel::DenseDecoderModel(const DecoderLayout& layout,
                                     std::shared_ptr<DecoderModelInner> inner)
    : vocabularySize(layout.vocabularySize),
      model(std::move(inner)),
      tieWordEmbeddings_(layout.tieWordEmbeddings),
      kvHeads_(layout.hiddenLayers, layout.kvHeads) {
  registerModule("model", model);
  if (!layout.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(layout.hiddenSize, layout.vocabularySize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array DenseDecoderModel::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

Weights DenseDecoderModel::sanitize(Weights weights) {
  return filterLMHeadWeights(std::move(weights), tieWordEmbeddings_);
}

std::vector<std::shared_ptr<nn::Module>> DenseDecoderModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

void checkRopeScalingFactor(const std::optional<StringOrNumberMap>& scaling,
                            const std::string& context) {
  if (!scaling) return;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return;
  if (auto value = factor->second.asFloat()) {
    require(std::isfinite(*value) && *value > 0, context,
            "rope_scaling factor must be a positive number");
  }
}

Weights droppingRotaryInverseFrequencies(Weights weights) {
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

}  // namespace VantrelLLM
