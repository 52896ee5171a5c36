/*
 * Runs a hybrid decoder in which each layer mixes tokens either by attention or by a Mamba
 * state-space mixer, and then applies a dense or a mixture-of-experts feed-forward. The
 * configuration settles both choices per layer, and the model is built from the resulting list.
 * During a forward pass the caches are matched to layers by position, checked for the right kind,
 * and handed down with one attention mask shared by the whole stack. Construction limits should be
 * checked before building, since the forward pass relies on at least one attention layer being
 * present.
 */
#include "VantrelLLM/models/Jamba.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/kernels/SoftmaxRouterTopK.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/Mamba2.h"

namespace VantrelLLM {

const ConfigurationKeys<JambaConfiguration>& JambaConfiguration::keys() {
  using C = JambaConfiguration;
  namespace K = llamaKeys;
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required(K::hiddenSize, &C::hiddenSize)
                            .required(K::intermediateSize, &C::intermediateSize)
                            .required(K::numHiddenLayers, &C::numHiddenLayers)
                            .required(K::numAttentionHeads, &C::numAttentionHeads)
                            .required(K::numKeyValueHeads, &C::numKeyValueHeads)
                            .required("attn_layer_offset", &C::attnLayerOffset)
                            .required("attn_layer_period", &C::attnLayerPeriod)
                            .required("expert_layer_offset", &C::expertLayerOffset)
                            .required("expert_layer_period", &C::expertLayerPeriod)
                            .required("mamba_d_conv", &C::mambaDConv)
                            .required("mamba_d_state", &C::mambaDState)
                            .required("mamba_expand", &C::mambaExpand)
                            .required("num_experts", &C::numExperts)
                            .required("num_experts_per_tok", &C::numExpertsPerTok)
                            .required(K::rmsNormEps, &C::rmsNormEps)
                            .required(K::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required(K::vocabSize, &C::vocabSize)
                            .defaulted("mamba_dt_rank", &C::mambaDtRank,
                                       [](const C& c) {
                                         // A sixteenth of the hidden size, rounded up: 1024 gives
                                         // 64, and 1000 gives 62.5 and so 63. Rounding up also
                                         // keeps the rank at 1 or more for any positive hidden
                                         // size.
                                         return static_cast<int>(
                                             std::ceil(static_cast<double>(c.hiddenSize) * 0.0625));
                                       })
                            .defaulted("mamba_proj_bias", &C::mambaProjBias)
                            .defaulted("mamba_conv_bias", &C::mambaConvBias)
                            .optional("layers_block_type", &C::layersBlockType)
                            .defaulted(K::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

JambaConfiguration JambaConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void JambaConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// An explicit list wins and is returned as it stands, without regard to numHiddenLayers. Otherwise
// the period and offset decide: with period 8 and offset 4, layers 4, 12, 20 and so on are
// attention and the rest Mamba. The period is tested first to avoid a remainder by zero.
std::vector<std::string> JambaConfiguration::blockTypes() const {
  if (layersBlockType) return *layersBlockType;
  std::vector<std::string> types;
  for (int i = 0; i < numHiddenLayers; ++i)
    types.push_back(attnLayerPeriod > 0 && i % attnLayerPeriod == attnLayerOffset ? "attention"
                                                                                  : "mamba");
  return types;
}

// This pattern is independent of the attention one, so either kind of layer can carry experts.
// With period 2 and offset 1 the odd layers are sparse; with fewer than two experts none are.
bool JambaConfiguration::isSparseLayer(int layer) const {
  return numExperts >= 2 && expertLayerPeriod > 0 && layer % expertLayerPeriod == expertLayerOffset;
}

// Throws at the first problem found. The order matters, because later checks divide by, or build
// lists from, values that earlier ones have bounded.
void JambaConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  auto fail = [&](const std::string& problem) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  if (vocabSize < 1) fail("vocab_size must be positive");
  if (hiddenSize < 1 || !fitsMatrix(vocabSize, hiddenSize)) fail("the embedding is out of range");
  // The short-circuit order keeps the remainder and the division from ever seeing a zero divisor.
  // The last test refuses a head width that would round down to 0, such as hidden size 8 with 16
  // heads.
  if (numAttentionHeads < 1 || numKeyValueHeads < 1 || numAttentionHeads % numKeyValueHeads != 0 ||
      hiddenSize / numAttentionHeads < 1)
    fail(
        "attention heads must be positive, a multiple of the key-value heads and at most "
        "hidden_size");
  // Must come before blockTypes(), which would otherwise build a list of whatever length the
  // configuration asks for.
  if (numHiddenLayers < 0 || numHiddenLayers > kMaximumDecoderLayers)
    fail("unsupported layer count " + std::to_string(numHiddenLayers));
  // An offset equal to or above the period would match no layer at all. With an explicit list
  // neither number is used to place attention, so both are left unchecked.
  if (!layersBlockType &&
      (attnLayerPeriod < 1 || attnLayerOffset < 0 || attnLayerOffset >= attnLayerPeriod))
    fail("attn_layer_offset must lie within a positive attn_layer_period");
  const auto types = blockTypes();
  // An explicit list has its own length, which the check on numHiddenLayers does not cover.
  if (types.size() > static_cast<std::size_t>(kMaximumDecoderLayers))
    fail("layers_block_type has too many layers");
  // The forward pass indexes the first attention layer to build its mask, and a search that finds
  // none would give an index one past the end. Any string other than "attention" counts as Mamba,
  // here and in the constructor.
  if (std::find(types.begin(), types.end(), "attention") == types.end() ||
      std::find_if(types.begin(), types.end(), [](const auto& t) { return t != "attention"; }) ==
          types.end())
    fail("the layers need at least one attention and one mamba layer");
  // Below two experts every layer gets the dense feed-forward, so the expert settings are not used
  // and not judged.
  if (numExperts >= 2) {
    if (expertLayerPeriod < 1 || expertLayerOffset < 0 || expertLayerOffset >= expertLayerPeriod)
      fail("expert_layer_offset must lie within a positive expert_layer_period");
    checkExpertRouting(numExperts, numExpertsPerTok, intermediateSize, hiddenSize, context);
  }
  if (intermediateSize < 1 || !fitsMatrix(intermediateSize, hiddenSize))
    fail("intermediate_size is out of range");
  // Widened before multiplying, so that a large expansion cannot overflow int and slip past the
  // range checks below. Expansion 2 on hidden size 4096 gives 8192.
  const std::int64_t inner = std::int64_t{mambaExpand} * hiddenSize;
  if (mambaExpand < 1 || mambaDConv < 1 || mambaDState < 1 || mambaDtRank < 1)
    fail("the mamba sizes must be positive");
  if (!fitsMatrix(2 * inner, hiddenSize) || !fitsMatrix(inner, mambaDtRank + 2 * mambaDState) ||
      !fitsMatrix(inner, mambaDConv))
    fail("the mamba sizes are out of range");
}

// Later initializers read headDim and the head counts from the members, so the class has to
// declare these before scale and the projections: members are initialized in declaration order,
// not in the order listed here.
JambaAttention::JambaAttention(const JambaConfiguration& c)
    : numAttentionHeads(c.numAttentionHeads),
      numKeyValueHeads(c.numKeyValueHeads),
      headDim(c.hiddenSize / c.numAttentionHeads),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      qProj(std::make_shared<nn::Linear>(c.hiddenSize, numAttentionHeads * headDim, false)),
      kProj(std::make_shared<nn::Linear>(c.hiddenSize, numKeyValueHeads * headDim, false)),
      vProj(std::make_shared<nn::Linear>(c.hiddenSize, numKeyValueHeads * headDim, false)),
      oProj(std::make_shared<nn::Linear>(numAttentionHeads * headDim, c.hiddenSize, false)) {
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
}

// Queries and keys go into attention without any rotary embedding, so position does not enter
// here; the cache serves only to extend the keys and values.
mx::array JambaAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                     KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  // Reshapes [B, L, n × headDim] to [B, n, L, headDim]. The head count is a parameter because keys
  // and values may have fewer heads than queries.
  auto heads = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  auto out = attentionWithCacheUpdate(heads((*qProj)(x), numAttentionHeads),
                                      heads((*kProj)(x), numKeyValueHeads),
                                      heads((*vProj)(x), numKeyValueHeads), cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

JambaSparseMoeBlock::JambaSparseMoeBlock(const JambaConfiguration& c)
    : numExpertsPerTok(c.numExpertsPerTok),
      router(std::make_shared<nn::Linear>(c.hiddenSize, c.numExperts, false)),
      switchMLP(std::make_shared<SwitchGLU>(c.hiddenSize, c.intermediateSize, c.numExperts)) {
  registerModule("router", router);
  registerModule("switch_mlp", switchMLP);
}

mx::array JambaSparseMoeBlock::operator()(const mx::array& x) {
  // The checkpoints were trained with the probabilities over all experts as the weights.
  const auto [indices, weights] = softmaxRouterTopK(
      (*router)(x), numExpertsPerTok, SoftmaxRouting{.softmax = RouterSoftmax::overAll});
  // Indices and weights come from the same routing call and share their order, so each expert's
  // output is multiplied by its own probability.
  return weightedExpertSum((*switchMLP)(x, indices), weights);
}

JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& c, bool isAttn, bool isSparseMoe)
    : isAttn(isAttn),
      isSparseMoe(isSparseMoe),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      preFfLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  // Only one of the two mixers is created and the other pointer stays null, so isAttn must agree
  // with them for the layer's lifetime. The registered names differ too, which ties the weights to
  // the layer kind.
  if (isAttn) {
    selfAttn = std::make_shared<JambaAttention>(c);
    registerModule("self_attn", selfAttn);
  } else {
    mamba = std::make_shared<JambaMambaMixer>(c);
    registerModule("mamba", mamba);
  }
  if (isSparseMoe)
    feedForward = std::make_shared<JambaSparseMoeBlock>(c);
  else
    feedForward = std::make_shared<DecoderMLP>(c.hiddenSize, c.intermediateSize, false);
  // Both kinds of feed-forward share this name; what tells them apart in the weights is the names
  // registered below it.
  registerModule("feed_forward", feedForward);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("pre_ff_layernorm", preFfLayerNorm);
}

mx::array JambaDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  auto n = (*inputLayerNorm)(x);
  // The static_cast checks nothing: a Mamba layer given another kind of cache would be undefined
  // behaviour. Callers must pass the cache through layerCacheOf() first, as the model's forward
  // pass does.
  auto a = isAttn ? (*selfAttn)(n, mask, cache) : (*mamba)(n, static_cast<MambaCache*>(cache));
  auto h = mx::add(x, a);
  // The second norm reads the sum after the mixer, while the residual path itself is never
  // normalized inside the layer.
  return mx::add(h, (*feedForward)((*preFfLayerNorm)(h)));
}

JambaModelInner::JambaModelInner(const JambaConfiguration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize)),
      finalLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  // The layer count is the length of this list, so the stack follows an explicit list even where
  // numHiddenLayers differs.
  const auto types = c.blockTypes();
  for (std::size_t i = 0; i < types.size(); ++i) {
    layers.push_back(std::make_shared<JambaDecoderLayer>(c, types[i] == "attention",
                                                         c.isSparseLayer(static_cast<int>(i))));
  }
  // Positions of the first layer of each kind. For four Mamba layers followed by one attention
  // layer, attnIdx is 4 and ssmIdx is 0.
  attnIdx = static_cast<int>(std::find(types.begin(), types.end(), "attention") - types.begin());
  ssmIdx = static_cast<int>(
      std::find_if(types.begin(), types.end(), [](const auto& t) { return t != "attention"; }) -
      types.begin());
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("final_layernorm", finalLayerNorm);
}

namespace {

// The layer's cache as its kind needs it: a MambaCache for a Mamba layer, any attention cache
// but a MambaCache for an attention layer. A layer must not run without the state it was given.
KVCache* layerCacheOf(const JambaDecoderLayer& layer, const KVCachePtr& cache) {
  if (!layer.isAttn) return mambaCacheOf(cache, "Jamba");
  // A null entry passes this test and comes back as null, so that attention layer simply runs
  // without a cache.
  if (cache && dynamic_cast<const ArraysCache*>(cache.get()))
    throw KVCacheError("Jamba: an attention layer was given a state-space cache");
  return cache.get();
}

}  // namespace

mx::array JambaModelInner::operator()(const mx::array& tokens,
                                      const std::optional<KVCacheList>& cache) {
  // Has to precede the indexing below, which assumes one cache entry per layer.
  checkCacheCount(cache, layers.size());
  auto h = (*embedTokens)(tokens);
  // The mask depends on how many tokens are already cached, and layer 0 may be a Mamba layer, so
  // the first attention layer's cache is asked. All attention layers share the mask, so their
  // caches must have advanced together.
  const KVCache* attentionCache =
      cache ? layerCacheOf(*layers[attnIdx], (*cache)[attnIdx]) : nullptr;
  const auto mask = createAttentionMask(h, attentionCache);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, mask, cache ? layerCacheOf(*layers[i], (*cache)[i]) : nullptr);
  return (*finalLayerNorm)(h);
}

JambaModel::JambaModel(const JambaConfiguration& configuration)
    : modelType(configuration.modelType),
      configuration(configuration),
      model(std::make_shared<JambaModelInner>(configuration)),
      kvHeads_(configuration.numHiddenLayers, configuration.numKeyValueHeads) {
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array JambaModel::operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  // With tied embeddings lmHead is null, and the token embedding matrix serves as the output
  // projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// Entries follow the order of the layers, which is how the forward pass pairs them. The generation
// parameters shape only the attention caches; a Mamba layer gets the same state cache whatever
// they say.
KVCacheList JambaModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isAttn)
      caches.push_back(makeAttentionKVCache(parameters));
    else
      caches.push_back(std::make_shared<MambaCache>());
  }
  return caches;
}

// Same order and kinds as newCache(), but without parameters: each attention layer gets a plain
// KVCacheSimple.
KVCacheList JambaModel::makeCache() const {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isAttn)
      caches.push_back(std::make_shared<KVCacheSimple>());
    else
      caches.push_back(std::make_shared<MambaCache>());
  }
  return caches;
}

Weights JambaModel::sanitize(Weights weights) {
  // The head filter is the inner call and so runs first, then the convolution weights are
  // transposed, and the experts are stacked last.
  weights = transposingConvolutionWeights(
      filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
  // A sparse block holds one switch_mlp for all its experts, so the experts' separate matrices
  // have to be joined per projection before loading. The projection names map to themselves
  // because they are the same on both sides.
  return stackSparseMoeExperts(
      std::move(weights), static_cast<int>(model->layers.size()), "feed_forward",
      configuration.numExperts,
      {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
}

// Mamba layers are left out, so a position in this list is not a layer number: if the first
// attention layer is layer 4, it is entry 0 here.
std::vector<std::shared_ptr<nn::Module>> JambaModel::loraLayers() const {
  std::vector<std::shared_ptr<nn::Module>> attention;
  for (const auto& layer : model->layers)
    if (layer->isAttn) attention.push_back(layer);
  return attention;
}

}  // namespace VantrelLLM
