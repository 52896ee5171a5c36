/*
 * A transformer decoder whose attention and feed-forward projections are BitLinear layers, with an
 * extra RMS norm ahead of the last projection of each part. The configuration is decoded from a
 * key list and sizes all the modules. In a forward pass tokens are embedded, run through the
 * blocks under one shared mask with a cache per block, normalised, and turned into vocabulary
 * scores by lmHead or the embedding table.
 */
#include "VantrelLLM/Bitnet.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/BlockStack.h"
#include "nn/Activations.h"

namespace VantrelLLM {

const ConfigurationKeys<BitnetConfiguration>& BitnetConfiguration::keys() {
  using C = BitnetConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .required("hidden_size", &C::hiddenSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("vocab_size", &C::vocabularySize)
                            .optional("head_dim", &C::headDimensions)
                            .optional("max_position_embeddings", &C::maxPositionEmbeddings)
                            .optional("num_key_value_heads", &C::kvHeads)
                            .defaulted("attention_bias", &C::attentionBias)
                            .defaulted("mlp_bias", &C::mlpBias)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .defaulted("rope_traditional", &C::ropeTraditional)
                            .optional("rope_scaling", &C::ropeScaling)
                            .defaulted("tie_word_embeddings", &C::tieWordEmbeddings);
  return k;
}

BitnetConfiguration BitnetConfiguration::decode(const json::Decoder& decoder) {
  auto r = keys().decode(decoder.container());
  // Filling in the count here means a configuration read without num_key_value_heads is written
  // back with it, since encoding leaves out only absent optionals.
  if (!r.kvHeads) r.kvHeads = r.attentionHeads;
  return r;
}

void BitnetConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// The one head width behind the projections, the attention scale, the rotary embedding and the
// limits below.
int BitnetConfiguration::resolvedHeadDimensions() const {
  return headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
}

DecoderLayout BitnetConfiguration::layout() const {
  const int headDim = resolvedHeadDimensions();
  // The rope entry is a factory that copies the settings it needs, so it can be called after this
  // configuration is gone.
  return {.hiddenSize = hiddenSize,
          .hiddenLayers = hiddenLayers,
          .intermediateSize = intermediateSize,
          .attentionHeads = attentionHeads,
          .kvHeads = resolvedKVHeads(),
          .headDim = headDim,
          .vocabularySize = vocabularySize,
          .rmsNormEps = rmsNormEps,
          .qkvBias = attentionBias,
          .outputBias = attentionBias,
          .mlpBias = mlpBias,
          .tieWordEmbeddings = tieWordEmbeddings,
          .rope = [headDim, base = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                   positions = maxPositionEmbeddings] {
            return initializeRope(headDim, base, traditional, scaling, positions);
          }};
}

void BitnetConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  const int headDim = resolvedHeadDimensions();
  // The width is a long long so that the product of heads and head width below is formed without
  // int overflow. 2560 passes; 2562 leaves 2 and throws.
  auto multipleOf4 = [&](const std::string& what, long long width) {
    if (width % 4 != 0) {
      throw ModelFactoryError::invalidConfiguration(
          context + ": " + what + " must be a multiple of 4 for the ternary layers, got " +
          std::to_string(width));
    }
  };
  multipleOf4("hidden_size", hiddenSize);
  multipleOf4("intermediate_size", intermediateSize);
  multipleOf4("num_key_value_heads × head_dim",
              static_cast<long long>(resolvedKVHeads()) * headDim);
  // The attention output is num_attention_heads × head_dim wide and goes straight into
  // attn_sub_norm, which is hidden_size wide. 20 heads of 128 fit 2560; 20 of 64 give 1280 and
  // throw. Equality also carries the multiple of 4 over to the query width, which has no check of
  // its own.
  if (static_cast<long long>(attentionHeads) * headDim != hiddenSize) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": num_attention_heads × head_dim (" +
        std::to_string(static_cast<long long>(attentionHeads) * headDim) +
        ") must equal hidden_size (" + std::to_string(hiddenSize) + ") for attn_sub_norm");
  }
}

// Scores are scaled by one over the square root of the head width, so 64 gives 0.125. Fewer
// key-value heads make only k_proj and v_proj narrower: with 20 heads, 5 key-value heads and head
// width 128, q_proj puts out 2560 and the other two 640.
BitnetAttention::BitnetAttention(const BitnetConfiguration& args)
    : heads(args.attentionHeads),
      kvHeads(args.resolvedKVHeads()),
      scale(std::pow(static_cast<float>(args.resolvedHeadDimensions()), -0.5f)) {
  const int headDim = args.resolvedHeadDimensions();
  const int h = args.hiddenSize;
  const bool bias = args.attentionBias;
  qProj = std::make_shared<BitLinear>(h, heads * headDim, bias, false);
  kProj = std::make_shared<BitLinear>(h, kvHeads * headDim, bias, false);
  vProj = std::make_shared<BitLinear>(h, kvHeads * headDim, bias, false);
  oProj = std::make_shared<BitLinear>(heads * headDim, h, bias, false);
  attnSubNorm = std::make_shared<nn::RMSNorm>(h, args.rmsNormEps);
  rope = args.layout().rope();
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("attn_sub_norm", attnSubNorm);
}

mx::array BitnetAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Each projection goes from {B, L, width} to {B, heads, L, head width}, with -1 working out the
  // last size: {1, 7, 2560} with 20 heads becomes {1, 20, 7, 128}.
  auto q = mx::transpose(mx::reshape((*qProj)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Rotation comes before the cache update, while the cache still stands at the position where
  // these tokens begin; rotating afterwards would shift them.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1});
  return (*oProj)((*attnSubNorm)(o));
}

// ffn_sub_norm is intermediate_size wide because it works on the gated product, before down_proj
// narrows it.
BitnetMLP::BitnetMLP(const BitnetConfiguration& args)
    : gateProj(
          std::make_shared<BitLinear>(args.hiddenSize, args.intermediateSize, args.mlpBias, false)),
      downProj(
          std::make_shared<BitLinear>(args.intermediateSize, args.hiddenSize, args.mlpBias, false)),
      upProj(
          std::make_shared<BitLinear>(args.hiddenSize, args.intermediateSize, args.mlpBias, false)),
      ffnSubNorm(std::make_shared<nn::RMSNorm>(args.intermediateSize, args.rmsNormEps)) {
  registerModule("gate_proj", gateProj);
  registerModule("down_proj", downProj);
  registerModule("up_proj", upProj);
  registerModule("ffn_sub_norm", ffnSubNorm);
}

mx::array BitnetMLP::operator()(const mx::array& x) {
  // The gate clears negatives and squares the rest before multiplying: gate 3 with up 0.5 gives
  // 4.5, and gate -3 gives 0.
  return (*downProj)((*ffnSubNorm)(nn::reluSquared((*gateProj)(x)) * (*upProj)(x)));
}

BitnetTransformerBlock::BitnetTransformerBlock(const BitnetConfiguration& args)
    : attention(std::make_shared<BitnetAttention>(args)),
      mlp(std::make_shared<BitnetMLP>(args)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps)) {
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array BitnetTransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                             KVCache* cache) {
  auto x = h + (*attention)((*inputLayerNorm)(h), mask, cache);
  // The second sum starts from x, not h, so that what attention added is kept.
  return x + (*mlp)((*postAttentionLayerNorm)(x));
}

BitnetModelInner::BitnetModelInner(const BitnetConfiguration& args)
    : embedTokens(std::make_shared<nn::Embedding>(args.vocabularySize, args.hiddenSize)),
      layers(makeBlocks<BitnetTransformerBlock>(args.hiddenLayers, args)),
      norm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps)) {
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

mx::array BitnetModelInner::operator()(const mx::array& tokens,
                                       const std::optional<KVCacheList>& cache) {
  // runBlocks checks the length of the cache list first, so a short list throws before a block has
  // touched a cache.
  return (*norm)(runBlocks((*embedTokens)(tokens), layers, cache));
}

// The initializers read the parameter, which hides the member of the same name, so they do not
// depend on member order. kvHeads_ gets one equal entry per layer: 30 layers with 5 key-value
// heads give thirty fives.
BitnetModel::BitnetModel(const BitnetConfiguration& configuration)
    : vocabularySize(configuration.vocabularySize),
      model(std::make_shared<BitnetModelInner>(configuration)),
      configuration(configuration),
      kvHeads_(configuration.hiddenLayers, configuration.resolvedKVHeads()) {
  registerModule("model", model);
  // With tied embeddings lmHead stays null, which operator() takes as the sign to score with the
  // embedding table.
  if (!configuration.tieWordEmbeddings) {
    lmHead =
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array BitnetModel::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

Weights BitnetModel::sanitize(Weights weights) {
  // Goes by the same flag that decides in the constructor whether lm_head exists.
  return filterLMHeadWeights(droppingRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

// The blocks are shared with the model, not copied, so a change made through them reaches the next
// forward pass.
std::vector<std::shared_ptr<nn::Module>> BitnetModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace VantrelLLM
