/*
 * Builds and runs a decoder whose layers feed one normalized input to both a Mamba-2 mixer and
 * attention, and prepares its weights and caches. The configuration is translated into one layout
 * for the mixer and one for attention, from which the layers are built. Multipliers act in two
 * places: sanitize folds most of them into the weights, while the key factor and the tied head's
 * correction are applied in the forward pass, so the two must change together. Every layer cache
 * holds the mixer's state first and the attention state second, an order that newCache, makeCache
 * and layerCacheOf share.
 */
#include "VantrelLLM/models/FalconH1.h"

#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/KVCacheQuantization.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

namespace {

// modelConversionMetadata writes this pair and sanitize looks for it. Both key and value must
// match exactly, so changing either sends checkpoints that carry the old pair down the path that
// inspects and may fold them.
constexpr const char* kScalingKey = "vantrel.falcon_h1.scaling";
constexpr const char* kScalingValue = "attention_qkv_runtime_key_v1";
// The shape of this one tensor stands for the whole checkpoint when sanitize decides whether the
// weights still need folding.
constexpr const char* kProbeKey = "model.layers.0.mamba.conv1d.weight";

}  // namespace

const ConfigurationKeys<FalconH1Configuration>& FalconH1Configuration::keys() {
  using C = FalconH1Configuration;
  namespace K = llamaKeys;
  // intermediate_size and rope_scaling are optional because their absence has a meaning of its
  // own: a width derived from the hidden size, and no scaling.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted(K::attentionBias, &C::attentionBias)
                            .defaulted("attention_dropout", &C::attentionDropout)
                            .defaulted("attention_in_multiplier", &C::attentionInMultiplier)
                            .defaulted("attention_out_multiplier", &C::attentionOutMultiplier)
                            .defaulted("bos_token_id", &C::bosTokenId)
                            .defaulted("embedding_multiplier", &C::embeddingMultiplier)
                            .defaulted("eos_token_id", &C::eosTokenId)
                            .defaulted(K::headDim, &C::headDim)
                            .defaulted("hidden_act", &C::hiddenAct)
                            .defaulted(K::hiddenSize, &C::hiddenSize)
                            .defaulted("initializer_range", &C::initializerRange)
                            .optional(K::intermediateSize, &C::intermediateSize)
                            .defaulted("key_multiplier", &C::keyMultiplier)
                            .defaulted("lm_head_multiplier", &C::lmHeadMultiplier)
                            .defaulted("mamba_chunk_size", &C::mambaChunkSize)
                            .defaulted("mamba_conv_bias", &C::mambaConvBias)
                            .defaulted("mamba_d_conv", &C::mambaDConv)
                            .defaulted("mamba_d_head", &C::mambaDHead)
                            .defaulted("mamba_d_ssm", &C::mambaDSSM)
                            .defaulted("mamba_d_state", &C::mambaDState)
                            .defaulted("mamba_expand", &C::mambaExpand)
                            .defaulted("mamba_n_groups", &C::mambaNGroups)
                            .defaulted("mamba_n_heads", &C::mambaNHeads)
                            .defaulted("mamba_norm_before_gate", &C::mambaNormBeforeGate)
                            .defaulted("mamba_proj_bias", &C::mambaProjBias)
                            .defaulted("mamba_rms_norm", &C::mambaRMSNorm)
                            .defaulted("mamba_use_mlp", &C::mambaUseMLP)
                            .defaulted(K::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted(K::mlpBias, &C::mlpBias)
                            .defaulted("mlp_expansion_factor", &C::mlpExpansionFactor)
                            .defaulted("mlp_multipliers", &C::mlpMultipliers)
                            .defaulted("model_type", &C::modelType)
                            .defaulted(K::numAttentionHeads, &C::numAttentionHeads)
                            .defaulted(K::numHiddenLayers, &C::numHiddenLayers)
                            .defaulted(K::numKeyValueHeads, &C::numKeyValueHeads)
                            .defaulted("num_logits_to_keep", &C::numLogitsToKeep)
                            .defaulted("pad_token_id", &C::padTokenId)
                            .defaulted("projectors_bias", &C::projectorsBias)
                            .defaulted(K::rmsNormEps, &C::rmsNormEps)
                            .defaulted(K::ropeTraditional, &C::ropeTraditional)
                            .optional(K::ropeScaling, &C::ropeScaling)
                            .defaulted(K::ropeTheta, &C::ropeTheta)
                            .defaulted("ssm_in_multiplier", &C::ssmInMultiplier)
                            .defaulted("ssm_multipliers", &C::ssmMultipliers)
                            .defaulted("ssm_out_multiplier", &C::ssmOutMultiplier)
                            .defaulted(K::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted("torch_dtype", &C::torchDtype)
                            .defaulted(K::vocabSize, &C::vocabSize);
  return k;
}

FalconH1Configuration FalconH1Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void FalconH1Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

namespace {

Mamba2MixerLayout mixerLayout(const FalconH1Configuration& c) {
  Mamba2MixerLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.heads = c.mambaNHeads;
  layout.headDim = c.mambaDHead;
  layout.groups = c.mambaNGroups;
  layout.stateSize = c.mambaDState;
  layout.convKernel = c.mambaDConv;
  // The two projections take their bias from different flags: the input from mamba_proj_bias, the
  // output from projectors_bias.
  layout.inputBias = c.mambaProjBias;
  layout.outputBias = c.projectorsBias;
  layout.convBias = c.mambaConvBias;
  layout.normEps = c.rmsNormEps;
  using Norm = Mamba2MixerLayout::Norm;
  // mamba_rms_norm decides first. With the defaults (no norm, norm before gate true) the result is
  // none, and the order flag matters only once the norm is on.
  layout.norm = !c.mambaRMSNorm         ? Norm::none
                : c.mambaNormBeforeGate ? Norm::normedFirst
                                        : Norm::gatedFirst;
  layout.chunkSize = c.mambaChunkSize;
  layout.followsLengths = true;
  return layout;
}

DecoderLayout attentionLayout(const FalconH1Configuration& c) {
  DecoderLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.numHiddenLayers;
  layout.intermediateSize = c.feedForwardWidth();
  layout.attentionHeads = c.numAttentionHeads;
  layout.kvHeads = c.numKeyValueHeads;
  layout.headDim = c.headDim;
  layout.vocabularySize = c.vocabSize;
  layout.rmsNormEps = c.rmsNormEps;
  layout.qkvBias = layout.outputBias = c.attentionBias;
  std::optional<StringOrNumberMap> scaling;
  // The configuration gives a bare number, but initializeRope takes a map, so 2.0 becomes type
  // "linear" with factor 2.0. When the key is absent the map stays empty and no scaling is
  // requested.
  if (c.ropeScaling)
    scaling = StringOrNumberMap{{"type", StringOrNumber::string("linear")},
                                {"factor", StringOrNumber::float_(*c.ropeScaling)}};
  layout.rope = [dims = c.headDim, base = c.ropeTheta, traditional = c.ropeTraditional, scaling,
                 positions = c.maxPositionEmbeddings] {
    return initializeRope(dims, base, traditional, scaling, positions);
  };
  return layout;
}

}  // namespace

// Covers what the weight folding and the layer constructors rely on; fail throws, so the first
// problem found is the one reported.
void FalconH1Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  auto fail = [&](const std::string& problem) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  // sanitize reads entries 0 and 1 without a bounds check. Entries beyond the second are accepted
  // and ignored.
  if (mlpMultipliers.size() < 2) fail("mlp_multipliers needs 2 entries");
  // makeMupVector reads entries 0 to 4 by index, so a shorter list would be read past its end.
  if (ssmMultipliers.size() < 5) fail("ssm_multipliers needs 5 entries");
  // Without intermediate_size the width is 4 times the hidden size, so a hidden size of 0 is
  // reported here too, under the name intermediate_size.
  if (feedForwardWidth() < 1) fail("intermediate_size must be positive");
  mixerLayout(*this).check(context, mambaDSSM);
  attentionLayout(*this).check(context);
}

FalconH1Attention::FalconH1Attention(const FalconH1Configuration& c)
    : DecoderAttention(attentionLayout(c)), keyMultiplier(c.keyMultiplier) {}

// Projects x, scales the keys and leaves the rest to attendHeads. The factor goes in before that
// call, so the keys it receives are already scaled and must not be scaled again later.
mx::array FalconH1Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  // The -1 derives the head width from the projection's output: 2048 values over 32 heads give 64.
  auto q = mx::reshape((*wq)(x), {B, L, heads, -1});
  auto k = mx::reshape(mx::multiply((*wk)(x), mx::array(keyMultiplier)), {B, L, kvHeads, -1});
  auto v = mx::reshape((*wv)(x), {B, L, kvHeads, -1});
  return attendHeads(std::move(q), std::move(k), std::move(v), mask, cache);
}

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& c)
    : feedForward(std::make_shared<DecoderMLP>(c.hiddenSize, c.feedForwardWidth(), c.mlpBias)),
      mamba(std::make_shared<Mamba2Mixer>(mixerLayout(c))),
      selfAttn(std::make_shared<FalconH1Attention>(c)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      preFeedForwardNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  // These names form the paths under which weights are found, such as
  // "model.layers.0.mamba.conv1d.weight", and sanitize matches on their endings, so renaming one
  // detaches its weights.
  registerModule("feed_forward", feedForward);
  registerModule("mamba", mamba);
  registerModule("self_attn", selfAttn);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("pre_ff_layernorm", preFeedForwardNorm);
}

mx::array FalconH1DecoderLayer::operator()(const mx::array& x, const CacheList* cache,
                                           const AttentionMaskMode& attentionMask,
                                           const std::optional<mx::array>& mambaMask) {
  // Normalized once and read by both branches; neither sees the other's output, so their order
  // does not affect the sum.
  auto h = (*inputLayerNorm)(x);
  // The unchecked cast relies on layerCacheOf having verified the type of child 0.
  auto m = (*mamba)(h, mambaMask, cache ? static_cast<MambaCache*>((*cache)[0].get()) : nullptr);
  auto a = (*selfAttn)(h, attentionMask, cache ? (*cache)[1].get() : nullptr);
  // The feed-forward block normalizes and extends this sum, not x, so it sees the work of both
  // branches.
  auto r = mx::add(mx::add(x, m), a);
  return mx::add(r, (*feedForward)((*preFeedForwardNorm)(r)));
}

FalconH1ModelInner::FalconH1ModelInner(const FalconH1Configuration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize)),
      finalLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  for (int i = 0; i < c.numHiddenLayers; ++i)
    layers.push_back(std::make_shared<FalconH1DecoderLayer>(c));
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("final_layernorm", finalLayerNorm);
}

namespace {

// The layer's cache as a CacheList of a MambaCache and an attention cache; any other shape is
// a KVCacheError (the layer must not run without its state).
const CacheList* layerCacheOf(const KVCachePtr& cache) {
  // A null entry means the layer runs without state, which is allowed; only a cache of the wrong
  // shape is refused.
  if (!cache) return nullptr;
  const auto* list = dynamic_cast<const CacheList*>(cache.get());
  // The size is tested before either child is touched. A null child 0 fails the dynamic_cast and
  // is refused as well, while child 1 need only be present, since its kind varies with the
  // request.
  if (!list || list->caches().size() < 2 || !list->caches()[1] ||
      !dynamic_cast<const MambaCache*>(list->caches()[0].get()))
    throw KVCacheError(
        "FalconH1: each layer needs a CacheList of a MambaCache and an attention cache");
  return list;
}

}  // namespace

// Embeds the tokens, builds one mask for each branch and runs the layers in order. Both masks come
// from the first layer's cache and serve all layers, so the caches must advance together and hold
// the same positions.
mx::array FalconH1ModelInner::operator()(const mx::array& tokens,
                                         const std::optional<KVCacheList>& cache) {
  checkCacheCount(cache, layers.size());
  auto h = (*embedTokens)(tokens);
  // The emptiness test protects front(), which is undefined on an empty list.
  const CacheList* first = cache && !cache->empty() ? layerCacheOf(cache->front()) : nullptr;
  std::optional<mx::array> mambaMask;
  // Without a cache the mixer gets no mask at all, whereas the attention mask below is created in
  // either case.
  if (first) mambaMask = static_cast<const MambaCache*>((*first)[0].get())->makeMask(h.shape(1));
  const auto attentionMask = createAttentionMask(h, first ? (*first)[1].get() : nullptr);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, cache ? layerCacheOf((*cache)[i]) : nullptr, attentionMask, mambaMask);
  return (*finalLayerNorm)(h);
}

// Lays the five factors end to end in the order in which in_proj's output is divided. With the
// defaults the lengths are 1536, 1536, 256, 256 and 128, so the vector has 3712 entries, one for
// each output row.
mx::array makeMupVector(const FalconH1Configuration& c) {
  const int D = c.mambaDSSM, GN = c.mambaNGroups * c.mambaDState;
  const int lengths[] = {D, D, GN, GN, c.mambaNHeads};
  std::vector<mx::array> segments;
  for (int i = 0; i < 5; ++i)
    segments.push_back(mx::broadcast_to(mx::array(c.ssmMultipliers[i]), {lengths[i]}));
  return mx::concatenate(segments, 0);
}

FalconH1Model::FalconH1Model(const FalconH1Configuration& configuration)
    : configuration(configuration), model(std::make_shared<FalconH1ModelInner>(configuration)) {
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and the forward pass uses that to choose the embedding
  // matrix as the head.
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array FalconH1Model::operator()(const mx::array& tokens,
                                    const std::optional<KVCacheList>& cache) {
  // Zero keeps every position.
  return (*this)(tokens, cache, 0);
}

mx::array FalconH1Model::operator()(const mx::array& tokens,
                                    const std::optional<KVCacheList>& cache, int logitsToKeep) {
  auto h = (*model)(tokens, cache);
  const int L = h.shape(1);
  // Cutting before the head avoids projecting unwanted positions onto the whole vocabulary. With
  // 10 positions and 3 to keep, the slice starts at 7; a request for 10 or more leaves h whole.
  if (logitsToKeep > 0 && logitsToKeep < L)
    h = mx::slice(h, {0, L - logitsToKeep, 0}, {h.shape(0), L, h.shape(2)});
  if (lmHead) return (*lmHead)(h);
  // A separate head already carries lm_head_multiplier in its weights. The tied matrix carries
  // embedding_multiplier instead, so the quotient takes that out and puts the head's factor in:
  // with 4 and 0.5 the logits are multiplied by 0.125.
  return mx::multiply(
      model->embedTokens->asLinear(h),
      mx::array(configuration.lmHeadMultiplier / configuration.embeddingMultiplier));
}

KVCachePtr makeFalconH1AttentionCache(const std::optional<GenerateParameters>& parameters) {
  if (!parameters) return std::make_shared<KVCacheSimple>();
  // A capacity is considered first, so a request that also asks for quantization gets the rotating
  // cache.
  if (auto capacity = parameters->effectiveKVCacheCapacity()) return capacity->makeRotatingCache();
  std::optional<std::pair<int, int>> quantization;
  // The settings are tried in order and the first one present decides. A kvCache strategy that is
  // not affine, or that starts later, leaves quantization unset, and kvScheme and kvBits are then
  // not consulted.
  if (parameters->kvCache) {
    if (const auto* affine = parameters->kvCache->strategy.asAffine();
        affine && affine->compressionStart() == 0)
      quantization = std::pair{affine->bits(), affine->groupSize()};
  } else if (auto scheme = resolveAffineScheme(parameters->kvScheme)) {
    quantization = scheme;
  } else if (parameters->kvBits) {
    quantization = std::pair{*parameters->kvBits, parameters->kvGroupSize};
  }
  // A start other than 0 yields a plain cache, because the quantized one would hold quantized
  // entries from the first token.
  if (!quantization || parameters->quantizedKVStart != 0) return std::make_shared<KVCacheSimple>();
  // The pair is (bits, group size) but the constructor takes the group size first: {4, 64} is
  // passed as 64, 4.
  return std::make_shared<QuantizedKVCache>(quantization->second, quantization->first, "affine");
}

KVCacheList FalconH1Model::newCache(const std::optional<GenerateParameters>& parameters) {
  // The parameters are evaluated once. Each layer then takes its own copy, since layers sharing
  // one cache would append to each other's keys and values.
  const auto prototype = makeFalconH1AttentionCache(parameters);
  KVCacheList caches;
  for (int i = 0; i < configuration.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<CacheList>(
        KVCacheList{std::make_shared<MambaCache>(), prototype->copy()}));
  return caches;
}

KVCacheList FalconH1Model::makeCache() const {
  KVCacheList caches;
  for (int i = 0; i < configuration.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<CacheList>(
        KVCacheList{std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()}));
  return caches;
}

Weights FalconH1Model::sanitize(Weights weights, const WeightsMetadata& metadata) {
  // Folding twice would apply each factor twice, turning 0.5 into 0.25. This path also skips the
  // probe and the conv1d transposition, so marked weights must already be in the layer's layout.
  if (auto it = metadata.find(kScalingKey); it != metadata.end() && it->second == kScalingValue)
    return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  return sanitize(std::move(weights));
}

namespace {

bool endsWith(const std::string& key, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap around for a key
  // shorter than the suffix.
  return key.size() >= suffix.size() &&
         key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Works in three steps: drop a tied head, read the layout from the probe tensor, then scale and
// transpose if it is the published one. The shape settles both questions at once, so weights in
// the layer's layout are taken as already folded.
Weights FalconH1Model::sanitize(Weights weights) {
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  auto probe = weights.find(kProbeKey);
  if (probe == weights.end())
    throw nn::UpdateError(nn::UpdateError::Kind::keyNotFound, kProbeKey,
                          std::string("FalconH1 checkpoint lacks ") + kProbeKey);
  // With a kernel of 4, the published [C, 1, 4] fails the test, as 1 < 4, and goes on to folding;
  // [C, 4, 1] passes and returns at once.
  if (probe->second.ndim() == 3 && probe->second.shape(1) >= probe->second.shape(-1))
    return weights;
  const auto& c = configuration;
  const auto mup = makeMupVector(c);
  // The factor is cast to the weight's type because a float32 array would promote a bfloat16
  // weight to float32.
  auto scaled = [](const mx::array& value, const mx::array& factor) {
    return mx::multiply(value, mx::astype(factor, value.dtype()));
  };
  auto by = [](float f) { return mx::array(f); };
  // Weight suffix, factor of the weight, factor of its bias (none: the input is scaled, not the
  // output, so the bias is not).
  struct Rule {
    std::string_view weight;
    std::optional<mx::array> factor;
    std::optional<mx::array> biasFactor;
  };
  // No suffix here is the ending of another, so a key matches at most one rule and their order is
  // free. For in_proj, the extra axis makes the factors [E, 1], scaling whole rows of the weight.
  // Its bias takes the row factors without ssm_in_multiplier, which belongs to the input.
  const Rule rules[] = {
      {"embed_tokens.weight", by(c.embeddingMultiplier), std::nullopt},
      {"lm_head.weight", by(c.lmHeadMultiplier), std::nullopt},
      {"q_proj.weight", by(c.attentionInMultiplier), std::nullopt},
      {"k_proj.weight", by(c.attentionInMultiplier), std::nullopt},
      {"v_proj.weight", by(c.attentionInMultiplier), std::nullopt},
      {"o_proj.weight", by(c.attentionOutMultiplier), by(c.attentionOutMultiplier)},
      {"out_proj.weight", by(c.ssmOutMultiplier), by(c.ssmOutMultiplier)},
      {"gate_proj.weight", by(c.mlpMultipliers[0]), by(c.mlpMultipliers[0])},
      {"down_proj.weight", by(c.mlpMultipliers[1]), by(c.mlpMultipliers[1])},
      {"in_proj.weight", mx::expand_dims(mx::multiply(mup, by(c.ssmInMultiplier)), 1), mup},
  };
  Weights out;
  for (auto& [key, value] : weights) {
    mx::array v = value;
    bool matched = false;
    for (const auto& rule : rules) {
      // Removes the 6 letters of "weight" and keeps the dot, so "in_proj.weight" becomes
      // "in_proj.bias".
      const std::string bias = std::string(rule.weight.substr(0, rule.weight.size() - 6)) + "bias";
      if (endsWith(key, rule.weight)) {
        v = scaled(value, *rule.factor);
      } else if (rule.biasFactor && endsWith(key, bias)) {
        v = scaled(value, *rule.biasFactor);
      } else {
        // Neither the weight nor a scaled bias of this rule, so the next rule is tried; a key that
        // fits none keeps its value.
        continue;
      }
      matched = true;
      break;
    }
    // Moves the kernel axis ahead of the single-channel axis, [C, 1, K] to [C, K, 1], the
    // channels-last order MLX convolutions expect. The probe test recognizes this shape when the
    // result is loaded again.
    if (!matched && key.find("conv1d.weight") != std::string::npos) v = mx::swapaxes(value, 1, 2);
    out.insert_or_assign(key, v);
  }
  return out;
}

// Whole decoder layers are returned, so both the mixer and the attention projections lie within
// reach of an adapter.
std::vector<std::shared_ptr<nn::Module>> FalconH1Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

// The same count is repeated for each layer and describes the attention half only; the mixer's
// heads are not included.
std::vector<int> FalconH1Model::kvHeads() const {
  return std::vector<int>(static_cast<std::size_t>(configuration.numHiddenLayers),
                          configuration.numKeyValueHeads);
}

// Stored with converted weights, this pair makes the metadata overload of sanitize skip folding at
// the next load.
std::map<std::string, std::string> FalconH1Model::modelConversionMetadata() const {
  return {{kScalingKey, kScalingValue}};
}

}  // namespace VantrelLLM
