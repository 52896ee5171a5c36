/*
 * Runs a decoder that blends each key and value with the one from the position before it ahead of
 * attention. A layer's cache is therefore a pair: the last unblended key and value, then the
 * ordinary attention cache. newCache builds these pairs, the inner model checks their shape and
 * makes one mask for full and one for sliding layers, and the attention reads and updates both
 * halves. Calls sharing a cache must follow token order, since each one continues from the
 * position where the last one ended.
 */
#include "VantrelLLM/models/BaichuanM1.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LastAxisSlice.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<BaichuanM1Configuration>& BaichuanM1Configuration::keys() {
  using C = BaichuanM1Configuration;
  namespace K = llamaKeys;
  static const auto k = ConfigurationKeys<C>()
                            .required(K::vocabSize, &C::vocabularySize)
                            .required(K::hiddenSize, &C::hiddenSize)
                            .required(K::intermediateSize, &C::intermediateSize)
                            .required(K::numHiddenLayers, &C::hiddenLayers)
                            .required(K::numAttentionHeads, &C::attentionHeads)
                            .required(K::numKeyValueHeads, &C::kvHeads)
                            .required(K::ropeTheta, &C::ropeTheta)
                            .required("sliding_window", &C::slidingWindow)
                            .required("sliding_window_layers", &C::slidingWindowLayers)
                            .required("conv_window", &C::convWindow)
                            .required(K::rmsNormEps, &C::rmsNormEps)
                            .optional("num_swa_attention_heads", &C::swaAttentionHeads)
                            .optional("num_swa_key_value_heads", &C::swaKvHeads)
                            .required(K::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

BaichuanM1Configuration BaichuanM1Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void BaichuanM1Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// A plain search, so neither the order of the list nor repeated entries matter.
bool BaichuanM1Configuration::isSlidingLayer(int layer) const {
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) !=
         slidingWindowLayers.end();
}

// A sliding layer may have its own head count and otherwise uses the general one. The hidden size
// stays the same, so the head width changes with the count: 2560 split over 20 heads gives 128,
// over 40 heads 64.
int BaichuanM1Configuration::headsOf(int layer) const {
  return isSlidingLayer(layer) ? swaAttentionHeads.value_or(attentionHeads) : attentionHeads;
}

int BaichuanM1Configuration::kvHeadsOf(int layer) const {
  return isSlidingLayer(layer) ? swaKvHeads.value_or(kvHeads) : kvHeads;
}

void BaichuanM1Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // Throws, so each later check may rely on the earlier ones having passed.
  auto fail = [&](const std::string& problem) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  if (vocabularySize < 1) fail("vocab_size must be positive");
  if (hiddenSize < 1 || !fitsMatrix(vocabularySize, hiddenSize))
    fail("the embedding is out of range");
  if (hiddenLayers < 0 || hiddenLayers > kMaximumDecoderLayers)
    fail("unsupported layer count " + std::to_string(hiddenLayers));
  if (intermediateSize < 1 || !fitsMatrix(intermediateSize, hiddenSize))
    fail("intermediate_size is out of range");
  // convolveOverTime reads taps 0 and 1 of the kernel, so a shorter window would leave it slicing
  // past the end.
  if (convWindow < 2) fail("conv_window must be at least 2");
  for (int layer : slidingWindowLayers)
    if (layer < 0 || layer >= hiddenLayers)
      fail("sliding_window_layers names layer " + std::to_string(layer) + " of " +
           std::to_string(hiddenLayers));
  if (!slidingWindowLayers.empty() && slidingWindow < 1) fail("sliding_window must be positive");
  auto checkHeads = [&](int heads, int kv) {
    // The order matters: both counts are known to be positive before they are used as divisors.
    // Requiring heads to divide hidden_size makes heads times head width equal hidden_size, which
    // the query slice of the packed projection relies on when it is reshaped.
    if (heads < 1 || kv < 1 || heads % kv != 0 || hiddenSize % heads != 0)
      fail(
          "attention heads must be positive, divide hidden_size and be a multiple of the "
          "key-value heads");
    // This is the packed projection's output width, computed in 64 bits: a hidden size of 2560
    // with 20 heads and 2 key-value heads gives 2560 + 2 * 2 * 128 = 3072.
    if (!fitsMatrix(hiddenSize + 2 * std::int64_t{kv} * (hiddenSize / heads), hiddenSize))
      fail("the attention projections are out of range");
  };
  checkHeads(attentionHeads, kvHeads);
  // The sliding head counts are used by sliding layers alone, so without such layers they are not
  // checked.
  if (!slidingWindowLayers.empty())
    checkHeads(swaAttentionHeads.value_or(attentionHeads), swaKvHeads.value_or(kvHeads));
}

// Members are initialized in the order the class declares them, and headDim, scale, the
// projections and the kernels read members listed before them, so the declarations must keep that
// order. The kernels hold one set of taps per key-value head and start at zero, which makes all
// keys and values zero until weights are loaded.
BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& c, int layerIdx)
    : layerIdx(layerIdx),
      isSWA(c.isSlidingLayer(layerIdx)),
      numHeads(c.headsOf(layerIdx)),
      numKVHeads(c.kvHeadsOf(layerIdx)),
      hiddenSize(c.hiddenSize),
      headDim(c.hiddenSize / numHeads),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      wPack(std::make_shared<nn::Linear>(hiddenSize, hiddenSize + 2 * numKVHeads * headDim, false)),
      oProj(std::make_shared<nn::Linear>(numHeads * headDim, hiddenSize, false)),
      rope(std::make_shared<nn::RoPE>(headDim, false, c.ropeTheta, 1.0f)),
      convK(mx::zeros({1, 1, numKVHeads, 1, c.convWindow})),
      convV(mx::zeros({1, 1, numKVHeads, 1, c.convWindow})) {
  registerModule("W_pack", wPack);
  registerModule("o_proj", oProj);
  registerParameter("conv_k", convK);
  registerParameter("conv_v", convV);
}

namespace {

// u [B, H, L, D] mixed with the position before it: previous·w0 + u·w1 per head, the position
// before the first from `last` (zeros before the first call).
mx::array convolveOverTime(const mx::array& u, const mx::array& kernel,
                           const std::optional<mx::array>& last) {
  const int B = u.shape(0), H = u.shape(1), L = u.shape(2), D = u.shape(3);
  // Brings the kernel to [1, H, window, 1, 1] in the type of u, so that the products below are not
  // promoted. Only the first two taps along the window are used.
  auto taps = mx::astype(mx::reshape(kernel, {1, H, kernel.shape(-1), 1, 1}), u.dtype());
  auto w0 = mx::reshape(mx::slice(taps, {0, 0, 0, 0, 0}, {1, H, 1, 1, 1}), {1, H, 1, 1});
  auto w1 = mx::reshape(mx::slice(taps, {0, 0, 1, 0, 0}, {1, H, 2, 1, 1}), {1, H, 1, 1});
  // Shifts the sequence right by one position. For u = 1, 2, 3 with w0 = 0.5, w1 = 1 and no stored
  // position, previous is 0, 1, 2 and the result is 1, 2.5, 4. Feeding the 3 alone with last = 2
  // also gives 4, so decoding token by token matches a single pass.
  auto previous = last ? mx::astype(*last, u.dtype()) : mx::zeros({B, H, 1, D}, u.dtype());
  // For a single token the stored position is already the whole shifted sequence.
  if (L >= 2)
    previous = mx::concatenate({previous, mx::slice(u, {0, 0, 0, 0}, {B, H, L - 1, D})}, 2);
  return mx::add(mx::multiply(previous, w0), mx::multiply(u, w1));
}

// Needs at least one position. The slice alone could keep the whole sequence's buffer alive in the
// cache; making it contiguous lets a long prompt's keys be released.
mx::array lastPosition(const mx::array& a) {
  const int L = a.shape(2);
  return mx::contiguous(mx::slice(a, {0, 0, L - 1, 0}, {a.shape(0), a.shape(1), L, a.shape(3)}));
}

}  // namespace

mx::array BaichuanM1Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                          const CacheList* cache) {
  const int B = x.shape(0), L = x.shape(1), kvWidth = numKVHeads * headDim;
  // One projection yields all three inputs side by side on the last axis. With a hidden size of
  // 2560 and a kvWidth of 256, queries take 0 to 2560, keys 2560 to 2816 and values 2816 to 3072.
  auto p = (*wPack)(x);
  auto heads = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  auto q = heads(lastAxisSlice(p, 0, hiddenSize), numHeads);
  auto k = heads(lastAxisSlice(p, hiddenSize, hiddenSize + kvWidth), numKVHeads);
  auto v = heads(lastAxisSlice(p, hiddenSize + kvWidth, hiddenSize + 2 * kvWidth), numKVHeads);
  KVCache* kvCache = cache ? (*cache)[1].get() : nullptr;
  // The unchecked cast relies on layerCacheOf having verified that the first entry is a
  // MambaCache. Without a cache both pointers are null and the position before the first counts as
  // zeros.
  auto* last = cache ? static_cast<MambaCache*>((*cache)[0].get()) : nullptr;
  // Blending comes before rotation, so neighbouring keys are mixed without position information.
  // Slot 0 holds the last key and slot 1 the last value; either may be empty on the first call.
  auto convolvedKeys = convolveOverTime(k, convK, last ? (*last)[0] : std::nullopt);
  auto convolvedValues = convolveOverTime(v, convV, last ? (*last)[1] : std::nullopt);
  // Queries and keys must be rotated from the same offset, so both are done before the attention
  // call adds this step to the cache.
  q = applyRotaryPosition(*rope, q, kvCache);
  convolvedKeys = applyRotaryPosition(*rope, convolvedKeys, kvCache);
  auto o = attentionWithCacheUpdate(q, convolvedKeys, convolvedValues, kvCache, scale, mask);
  if (last && L > 0) {
    // Stores k and v as projected, not the blended or rotated ones: the next call blends its first
    // token with this position, and saving convolvedKeys would apply the kernel twice. This must
    // follow the reads above, which still need the previous call's values. An empty input is
    // skipped because it has no last position.
    last->setSlot(0, lastPosition(k));
    last->setSlot(1, lastPosition(v));
    last->advance(L);
    last->setOffset(last->offset() + L);
  }
  return (*oProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

BaichuanM1DecoderLayer::BaichuanM1DecoderLayer(const BaichuanM1Configuration& c, int layerIdx)
    : selfAttn(std::make_shared<BaichuanM1Attention>(c, layerIdx)),
      mlp(std::make_shared<DecoderMLP>(c.hiddenSize, c.intermediateSize, false)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array BaichuanM1DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             const CacheList* cache) {
  // Attention moves the layer's cache forward, so running the same tokens again with the same
  // cache would treat them as new ones.
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

// Each layer receives its index, which decides its window kind and head counts. The embedding is
// also read by BaichuanM1Model as the output projection when the weights are tied.
BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& c)
    : args(c),
      embedTokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  for (int i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(c, i));
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

namespace {

// The layer's cache as newCache makes it: a CacheList of a MambaCache and an attention cache.
// Any other shape is a KVCacheError (the layer must not run without its state).
const CacheList* layerCacheOf(const KVCachePtr& cache) {
  // A null entry means running this layer without state and is not an error.
  if (!cache) return nullptr;
  const auto* list = dynamic_cast<const CacheList*>(cache.get());
  // The size is tested before the entries are indexed. The type tests on the first entry also
  // reject a null one. An ArraysCache in second place is refused because it holds plain arrays
  // instead of attention keys and values.
  if (!list || list->caches().size() != 2 || !list->caches()[1] ||
      !dynamic_cast<const MambaCache*>(list->caches()[0].get()) ||
      dynamic_cast<const ArraysCache*>(list->caches()[1].get()))
    throw KVCacheError(
        "BaichuanM1: each layer needs a CacheList of a MambaCache and an attention cache");
  return list;
}

}  // namespace

mx::array BaichuanM1ModelInner::operator()(const mx::array& tokens,
                                           const std::optional<KVCacheList>& cache) {
  // Comes first because the code below indexes the cache by layer number.
  checkCacheCount(cache, layers.size());
  auto h = (*embedTokens)(tokens);
  // One mask for the full layers, and a windowed one for the sliding layers, each against the
  // attention cache of the first layer of its kind.
  auto maskOf = [&](bool sliding) {
    // Layers of one kind have seen the same number of tokens, so the first one's cache can stand
    // for the rest. If no layer is of this kind the loop finds nothing, and the empty mask
    // returned is never used.
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (layers[i]->selfAttn->isSWA != sliding) continue;
      const CacheList* list = cache ? layerCacheOf((*cache)[i]) : nullptr;
      return createAttentionMask(h, list ? (*list)[1].get() : nullptr,
                                 sliding ? std::optional(args.slidingWindow) : std::nullopt);
    }
    return AttentionMaskMode::none();
  };
  // Both masks are built before any layer runs, because each layer moves its own cache forward and
  // a mask made later could be sized for the wrong offset.
  const auto full = maskOf(false);
  const auto sliding = maskOf(true);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // maskOf looked only at the first layer of each kind, so each layer's own cache is checked
    // here before the attention casts it.
    h = (*layers[i])(h, layers[i]->selfAttn->isSWA ? sliding : full,
                     cache ? layerCacheOf((*cache)[i]) : nullptr);
  }
  return (*norm)(h);
}

BaichuanM1Model::BaichuanM1Model(const BaichuanM1Configuration& configuration)
    : vocabularySize(configuration.vocabularySize),
      configuration(configuration),
      model(std::make_shared<BaichuanM1ModelInner>(configuration)),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads) {
  registerModule("model", model);
  // With tied weights lmHead stays null, and the forward pass takes that as the sign to project
  // through the embedding matrix.
  if (!configuration.tieWordEmbeddings) {
    lmHead =
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array BaichuanM1Model::operator()(const mx::array& tokens,
                                      const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

KVCacheList BaichuanM1Model::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (int i = 0; i < configuration.hiddenLayers; ++i) {
    // The order is fixed: the convolution state first, the attention cache second. layerCacheOf
    // and the attention both address the pair by position, so swapping the two would make each
    // forward pass throw.
    caches.push_back(std::make_shared<CacheList>(
        KVCacheList{std::make_shared<MambaCache>(),
                    makeHybridAttentionKVCache(parameters, configuration.slidingWindow,
                                               configuration.isSlidingLayer(i))}));
  }
  return caches;
}

Weights BaichuanM1Model::sanitize(Weights weights) {
  // Scales next to the weight mean that it is quantized, so its entries are packed codes whose row
  // lengths would be meaningless; such a head is left alone.
  if (auto head = weights.find("lm_head.weight");
      head != weights.end() && !weights.contains("lm_head.scales")) {
    const auto type = head->second.dtype();
    // Rescales each output row to unit length, so a logit depends on a token's direction and not
    // on the size of its row: 3, 4 has length 5 and becomes 0.6, 0.8. The sum of squares is taken
    // in float32 because it could overflow or lose digits in half precision, and the result
    // returns to the stored type. The small constant keeps an all-zero row at zero instead of
    // dividing by zero.
    auto w = mx::astype(head->second, mx::float32);
    auto norms = mx::sqrt(mx::sum(mx::multiply(w, w), -1, true));
    head->second = mx::astype(mx::divide(w, mx::add(norms, mx::array(1e-7f))), type);
  }
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

std::vector<std::shared_ptr<nn::Module>> BaichuanM1Model::loraLayers() const {
  // The returned pointers share the model's own layers, so a change made through them takes effect
  // in the model.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace VantrelLLM
