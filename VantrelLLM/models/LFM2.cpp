/*
 * Builds and runs the LFM2 decoder, whose layers hold either attention or a short causal
 * convolution, each followed by a gated feed-forward block. The configuration works out the
 * attention indices and the feed-forward width from several optional keys; lfm2Layers turns them
 * into layers, which LFM2ModelInner runs in order between the token embeddings and a final norm.
 * LFM2FamilyModel adds the logits through the same embeddings and a cache list with one entry per
 * layer, whose kind must match the layer at that index. Chunks sharing a cache must arrive in
 * sequence, since the layers take their history from it.
 */
#include "VantrelLLM/models/LFM2.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/kernels/ShortConvolution.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LastAxisSlice.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/models/Mamba2.h"
#include "nn/Activations.h"

namespace VantrelLLM {

namespace {

// Does not return, so the checks that call it can go on as if their condition held.
void refuse(const std::string& context, const std::string& problem) {
  throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
}

}  // namespace

const ConfigurationKeys<LFM2Configuration>& LFM2Configuration::keys() {
  using C = LFM2Configuration;
  // The table is built once and serves both decode and encode. "full_attn_idxs" is stored raw, so
  // that fullAttnIdxs() can tell an absent key from an empty list.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .defaulted(llamaKeys::vocabSize, &C::vocabularySize)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required("norm_eps", &C::normEps)
                            .defaulted("conv_bias", &C::convBias)
                            .defaulted("conv_L_cache", &C::convLCache)
                            .optional("block_dim", &C::blockDim)
                            .optional("block_ff_dim", &C::blockFFDim)
                            .defaulted("block_multiple_of", &C::blockMultipleOf)
                            .defaulted("block_ffn_dim_multiplier", &C::blockFFNDimMultiplier)
                            .defaulted("block_auto_adjust_ff_dim", &C::blockAutoAdjustFFDim)
                            .optional("full_attn_idxs", &C::fullAttnIdxsKey)
                            .optional("layer_types", &C::layerTypes)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .optional("rope_parameters", &C::ropeParameters);
  return k;
}

LFM2Configuration LFM2Configuration::decode(const json::Decoder& decoder) {
  auto record = keys().decode(decoder.container());
  // layout() builds the rotary embedding from ropeTheta alone, so a base given inside
  // "rope_parameters" has to be folded in here.
  record.ropeTheta = lfm2RopeBase(record.ropeParameters, record.ropeTheta);
  return record;
}

void LFM2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// The nested "rope_theta" wins over the top-level one; a missing map, a missing key or a value
// that yields no number falls back to ropeTheta. With ropeTheta 10000 and a nested 1000000 the
// result is 1000000.
float lfm2RopeBase(const std::optional<StringOrNumberMap>& parameters, float ropeTheta) {
  if (!parameters || parameters->empty()) return ropeTheta;
  const auto theta = parameters->find("rope_theta");
  if (theta == parameters->end()) return ropeTheta;
  return theta->second.asFloat().value_or(ropeTheta);
}

// Explicit indices win over the layer types, even when the list is empty, and are returned as
// given, neither sorted nor checked for range. Otherwise the types {"conv", "conv",
// "full_attention"} give {2}; a type other than "full_attention" counts as a convolution layer.
std::vector<int> lfm2AttentionIndices(const std::optional<std::vector<int>>& indices,
                                      const std::optional<std::vector<std::string>>& layerTypes) {
  if (indices) return *indices;
  std::vector<int> out;
  if (layerTypes) {
    for (std::size_t i = 0; i < layerTypes->size(); ++i) {
      if ((*layerTypes)[i] == "full_attention") out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

namespace {

bool contains(const std::vector<int>& indices, int i) {
  return std::find(indices.begin(), indices.end(), i) != indices.end();
}

}  // namespace

std::vector<int> LFM2Configuration::fullAttnIdxs() const {
  // With neither key present, every layer is an attention layer.
  if (fullAttnIdxsKey || layerTypes) return lfm2AttentionIndices(fullAttnIdxsKey, layerTypes);
  // The clamp keeps a negative or huge layer count from becoming the size of the vector.
  std::vector<int> all(std::clamp(hiddenLayers, 0, kMaximumDecoderLayers));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return all;
}

// The feed-forward width, or 0 where no usable one exists, which checkConstructionLimits()
// refuses. With automatic adjustment, width 6656, multiplier 1 and multiple 256: 2 · 6656 / 3
// truncates to 4437, which rounds up to 18 · 256 = 4608.
int LFM2Configuration::feedForwardWidth() const {
  int width = blockFFDim.value_or(hiddenSize);
  if (!blockAutoAdjustFFDim) return width;
  // Each step truncates a float32 product, as the published checkpoints were sized; a width
  // out of the integer range is left to the limits' check.
  const float third = static_cast<float>(2 * static_cast<std::int64_t>(width)) / 3.0f;
  const float scaled = blockFFNDimMultiplier * std::trunc(third);
  // Written as a negated comparison so that NaN is caught too; the cast to an integer below is
  // undefined for NaN or a value out of range. A multiple below 1 would divide by zero.
  if (!(std::fabs(scaled) < 1e9f) || blockMultipleOf < 1) return 0;
  const std::int64_t w = static_cast<std::int64_t>(scaled);
  // Rounds up to the next multiple in 64 bits, since the result can exceed the int range before
  // the bound below is applied.
  const std::int64_t rounded = blockMultipleOf * ((w + blockMultipleOf - 1) / blockMultipleOf);
  return rounded >= 1 && rounded <= (std::int64_t{1} << 30) ? static_cast<int>(rounded) : 0;
}

DecoderLayout LFM2Configuration::layout() const {
  DecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = feedForwardWidth();
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDim = headDim();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = normEps;
  // Fixed to true because the logits come from the token embeddings; no separate head is built.
  layout.tieWordEmbeddings = true;
  // The head size and base are captured by value, so the layout stays usable after the
  // configuration is gone.
  layout.rope = [dims = headDim(), base = ropeTheta] {
    return std::make_shared<nn::RoPE>(dims, false, base, 1.0f);
  };
  return layout;
}

// Refuses an index that names no layer, which lfm2Layers would otherwise pass over silently. An
// empty list is accepted and means convolution layers only; duplicates are harmless because the
// indices are only searched.
void checkLFM2Layers(const std::vector<int>& attentionIndices, int layers, int convLCache,
                     const std::string& context) {
  for (int index : attentionIndices) {
    if (index < 0 || index >= layers)
      refuse(context, "attention layer index " + std::to_string(index) + " is outside the " +
                          std::to_string(layers) + " layers");
  }
  // At 1 the convolution sees just the current position and its window has zero rows; below that
  // the window length would be negative.
  if (convLCache < 1 || convLCache > 4096)
    refuse(context, "conv_L_cache must be between 1 and 4096, got " + std::to_string(convLCache));
}

void LFM2Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // Checked ahead of the width, which is also 0 for a bad multiple, so that the message names the
  // key at fault.
  if (blockAutoAdjustFFDim && blockMultipleOf < 1)
    refuse(context, "block_multiple_of must be at least 1, got " + std::to_string(blockMultipleOf));
  if (feedForwardWidth() < 1) refuse(context, "the feed-forward width must be positive");
  // The feed-forward block works at the block width, the residual stream at hidden_size.
  if (blockDim && *blockDim != hiddenSize)
    refuse(context, "block_dim (" + std::to_string(*blockDim) + ") must equal hidden_size (" +
                        std::to_string(hiddenSize) + ")");
  layout().check(context);
  checkLFM2Layers(fullAttnIdxs(), hiddenLayers, convLCache, context);
  // The input projection is three times the hidden size wide; the product is formed in 64 bits so
  // that it cannot overflow before it is compared.
  if (!fitsMatrix(std::int64_t{3} * hiddenSize, hiddenSize) || !fitsMatrix(hiddenSize, convLCache))
    refuse(context, "the convolution projections are too large");
}

LFM2Attention::LFM2Attention(const DecoderLayout& layout) {
  // Has to come first: the projection widths below are computed from heads, kvHeads and headDim.
  takeShape(layout);
  wq = std::make_shared<nn::Linear>(layout.hiddenSize, heads * headDim, false);
  wk = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, false);
  wv = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, false);
  wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, false);
  qLayerNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
  kLayerNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("out_proj", wo);
  registerModule("q_layernorm", qLayerNorm);
  registerModule("k_layernorm", kLayerNorm);
}

mx::array LFM2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                    KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  // The reshape into heads precedes the norm, so queries and keys are normalised per head over
  // headDim values, not over the whole projection. Values are left as they are.
  auto q = (*qLayerNorm)(mx::reshape((*wq)(x), {B, L, heads, -1}));
  auto k = (*kLayerNorm)(mx::reshape((*wk)(x), {B, L, kvHeads, -1}));
  auto v = mx::reshape((*wv)(x), {B, L, kvHeads, -1});
  return attendHeads(std::move(q), std::move(k), std::move(v), mask, cache);
}

// One input projection yields three parts of hiddenSize each. The convolution has one group per
// channel and no padding, because the window passed in operator() supplies the left context; conv
// serves as the holder of the weight and bias and is not called itself.
LFM2ShortConv::LFM2ShortConv(int hiddenSize, int convLCache, bool bias)
    : lCache(convLCache),
      inProj(std::make_shared<nn::Linear>(hiddenSize, 3 * hiddenSize, bias)),
      conv(std::make_shared<nn::Conv1d>(hiddenSize, hiddenSize, convLCache, 1, 0, 1, hiddenSize,
                                        bias)),
      outProj(std::make_shared<nn::Linear>(hiddenSize, hiddenSize, bias)) {
  registerModule("in_proj", inProj);
  registerModule("conv", conv);
  registerModule("out_proj", outProj);
}

// Computes out_proj(c · conv(b · u)), where b, c and u are the three thirds of the projected
// input: b gates what enters the convolution and c gates what leaves it.
mx::array LFM2ShortConv::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                    MambaCache* cache) {
  const int B = x.shape(0), H = x.shape(2);
  auto p = (*inProj)(x);
  auto b = lastAxisSlice(p, 0, H);
  auto c = lastAxisSlice(p, H, 2 * H);
  auto u = lastAxisSlice(p, 2 * H, 3 * H);
  auto bu = mx::multiply(b, u);
  // Masked positions are zeroed before the convolution, since a later position would otherwise mix
  // in their values. The mask gains a last axis to broadcast over the channels.
  if (mask) bu = mx::where(mx::expand_dims(*mask, -1), bu, mx::zeros(bu.shape(), bu.dtype()));
  const auto& stored = cache ? (*cache)[0] : std::nullopt;
  // With conv_L_cache = 3 the window is the two inputs before the chunk.
  const mx::Shape windowShape = {B, lCache - 1, H};
  // A window of another model or batch would shift every position of the convolution.
  if (stored && stored->shape() != windowShape)
    throw KVCacheError("LFM2: the convolution cache holds a window of another shape");
  // Zeros stand in for the inputs before the start, so a first chunk with an empty slot gives the
  // same result as a run without a cache.
  const mx::array window = stored ? *stored : mx::zeros(windowShape, bu.dtype());
  auto [convolved, next] = shortConvolution(window, bu, conv->weight, conv->bias);
  // The window is replaced only after the convolution has used the old one; the next chunk starts
  // from it.
  if (cache) {
    cache->setSlot(0, next);
    cache->advance(x.shape(1));
  }
  return (*outProj)(mx::multiply(c, convolved));
}

LFM2MLP::LFM2MLP(int dimensions, int hiddenDimensions)
    : w1(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)),
      w3(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)),
      w2(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false)) {
  registerModule("w1", w1);
  registerModule("w3", w3);
  registerModule("w2", w2);
}

mx::array LFM2MLP::operator()(const mx::array& x) {
  // w1 and w3 widen the input side by side, and w2 maps their combined result back to the model
  // width.
  return (*w2)(compiledSiluProduct((*w1)(x), (*w3)(x)));
}

// Takes exactly one of attention and conv: operator() uses attention when it is set and otherwise
// dereferences conv, so both being null is not allowed. The other stays null and unregistered, and
// the weight keys follow the layer's kind.
LFM2DecoderLayer::LFM2DecoderLayer(std::shared_ptr<LFM2Attention> attention,
                                   std::shared_ptr<LFM2ShortConv> conv,
                                   std::shared_ptr<nn::UnaryLayer> feedForward, int hiddenSize,
                                   float normEps)
    : attention(std::move(attention)),
      conv(std::move(conv)),
      feedForward(std::move(feedForward)),
      operatorNorm(std::make_shared<nn::RMSNorm>(hiddenSize, normEps)),
      ffnNorm(std::make_shared<nn::RMSNorm>(hiddenSize, normEps)) {
  // The parameters hide the members of the same name and have been moved from, so this-> is needed
  // to reach the stored pointers.
  if (this->attention) registerModule("self_attn", this->attention);
  if (this->conv) registerModule("conv", this->conv);
  registerModule("feed_forward", this->feedForward);
  registerModule("operator_norm", operatorNorm);
  registerModule("ffn_norm", ffnNorm);
}

mx::array LFM2DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& attentionMask,
                                       const std::optional<mx::array>& convolutionMask,
                                       const KVCachePtr& cache) {
  auto n = (*operatorNorm)(x);
  // An mx::array has no default constructor, so r starts as a cheap handle to n and is replaced in
  // either branch.
  mx::array r = n;
  if (attention) {
    // A state cache in an attention slot would take keys it cannot hold.
    if (dynamic_cast<ArraysCache*>(cache.get()))
      throw KVCacheError("LFM2: an attention layer was given a state cache");
    r = (*attention)(n, attentionMask, cache.get());
  } else {
    r = (*conv)(n, convolutionMask, mambaCacheOf(cache, "LFM2"));
  }
  // Both blocks are residual and normalise their own input, so the sum x + r itself is passed on
  // without a norm.
  auto h = mx::add(x, r);
  return mx::add(h, (*feedForward)((*ffnNorm)(h)));
}

LFM2ModelInner::LFM2ModelInner(int vocabularySize, int hiddenSize, float normEps,
                               std::vector<std::shared_ptr<LFM2DecoderLayer>> layers,
                               bool convolutionMasks)
    : embedTokens(std::make_shared<nn::Embedding>(vocabularySize, hiddenSize)),
      layers(std::move(layers)),
      embeddingNorm(std::make_shared<nn::RMSNorm>(hiddenSize, normEps)),
      convolutionMasks(convolutionMasks) {
  for (std::size_t i = 0; i < this->layers.size(); ++i) {
    // Binds to the slot of the layer's own kind, so each index keeps the first layer of that kind
    // and stays empty when there is none.
    auto& first = this->layers[i]->isAttentionLayer() ? firstAttentionIndex : firstConvIndex;
    if (!first) first = static_cast<int>(i);
  }
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", this->layers);
  registerModule("embedding_norm", embeddingNorm);
}

mx::array LFM2ModelInner::operator()(const mx::array& tokens,
                                     const std::optional<KVCacheList>& cache) {
  // Comes before the caches are indexed by layer below, where a shorter list would be read past
  // its end.
  checkCacheCount(cache, layers.size());
  auto h = (*embedTokens)(tokens);
  AttentionMaskMode attentionMask = AttentionMaskMode::none();
  // One mask is built from the first attention layer's cache and shared by all attention layers,
  // which relies on their caches having advanced together.
  if (firstAttentionIndex) {
    attentionMask = createAttentionMask(h, cache ? (*cache)[*firstAttentionIndex].get() : nullptr);
  }
  std::optional<mx::array> convolutionMask;
  // A convolution mask needs the constructor's flag, a cache list and a convolution layer;
  // LFM2Model passes false for the flag, so its convolutions run unmasked.
  if (convolutionMasks && cache && firstConvIndex) {
    if (auto* first = dynamic_cast<MambaCache*>((*cache)[*firstConvIndex].get()))
      convolutionMask = first->makeMask(h.shape(1));
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, attentionMask, convolutionMask, cache ? (*cache)[i] : KVCachePtr());
  }
  return (*embeddingNorm)(h);
}

LFM2FamilyModel::LFM2FamilyModel(std::shared_ptr<LFM2ModelInner> inner, int kvHeads)
    : model(std::move(inner)) {
  registerModule("model", model);
  for (const auto& layer : model->layers)
    kvHeads_.push_back(layer->isAttentionLayer() ? kvHeads : 0);
}

mx::array LFM2FamilyModel::operator()(const mx::array& tokens,
                                      const std::optional<KVCacheList>& cache) {
  return model->embedTokens->asLinear((*model)(tokens, cache));
}

// The list follows the layer order, as the inner model hands cache i to layer i. The parameters
// shape the attention caches only.
KVCacheList LFM2FamilyModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isAttentionLayer()) {
      caches.push_back(makeAttentionKVCache(parameters));
    } else {
      caches.push_back(std::make_shared<MambaCache>());
    }
  }
  return caches;
}

std::vector<std::shared_ptr<nn::Module>> LFM2FamilyModel::loraLayers() const {
  // Convolution layers are included along with the attention layers.
  return {model->layers.begin(), model->layers.end()};
}

std::optional<ToolCallFormat> LFM2FamilyModel::toolCallFormat() const {
  return ToolCallFormat::lfm2;
}

// Moves a depthwise weight from [H, 1, K] to the [H, K, 1] that mx convolutions expect, for
// example [1024, 1, 3] to [1024, 3, 1]. A converted weight no longer has its second axis shorter
// than its last, so a second pass leaves it alone, and at K = 1 the two layouts coincide.
Weights transposingShortConvWeights(Weights weights) {
  for (auto& [key, value] : weights) {
    if (key.find("conv.weight") != std::string::npos && value.ndim() == 3 &&
        value.shape(1) < value.shape(-1))
      value = mx::transpose(value, {0, 2, 1});
  }
  return weights;
}

namespace {

std::vector<std::shared_ptr<LFM2DecoderLayer>> lfm2Layers(const LFM2Configuration& c) {
  const auto layout = c.layout();
  const auto attentionIndices = c.fullAttnIdxs();
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  for (int i = 0; i < c.hiddenLayers; ++i) {
    // Declared inside the loop so that both pointers start null for each layer and just one is
    // filled, as LFM2DecoderLayer requires.
    std::shared_ptr<LFM2Attention> attention;
    std::shared_ptr<LFM2ShortConv> conv;
    if (contains(attentionIndices, i)) {
      attention = std::make_shared<LFM2Attention>(layout);
    } else {
      conv = std::make_shared<LFM2ShortConv>(c.hiddenSize, c.convLCache, c.convBias);
    }
    layers.push_back(std::make_shared<LFM2DecoderLayer>(
        std::move(attention), std::move(conv),
        std::make_shared<LFM2MLP>(c.hiddenSize, layout.intermediateSize), c.hiddenSize, c.normEps));
  }
  return layers;
}

}  // namespace

LFM2Model::LFM2Model(const LFM2Configuration& configuration)
    : LFM2FamilyModel(
          std::make_shared<LFM2ModelInner>(configuration.vocabularySize, configuration.hiddenSize,
                                           configuration.normEps, lfm2Layers(configuration), false),
          configuration.kvHeads),
      configuration(configuration) {}

Weights LFM2Model::sanitize(Weights weights) {
  // The head is tied to the embeddings, so the flag is a constant true here and does not depend on
  // the configuration.
  return transposingShortConvWeights(filterLMHeadWeights(std::move(weights), true));
}

}  // namespace VantrelLLM
