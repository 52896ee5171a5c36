/*
 * Runs a decoder whose attention is worked out step by step, because the scores are soft-capped
 * between the query-key product and the softmax. The configuration decides which layers look
 * through a sliding window and puts that into the layout. The inner model builds one full mask
 * and, where needed, one windowed mask, and hands each block the one that fits it. Blocks norm
 * both the input and the output of attention and MLP. The outer model soft-caps the logits on both
 * of its output paths.
 */
#include "VantrelLLM/models/Gemma2.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/GroupedQueryAttention.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/GemmaConfigurationKeys.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<Gemma2Configuration>& Gemma2Configuration::keys() {
  using C = Gemma2Configuration;
  // The three scalars are required because their members start at 0, which is no usable value: 0
  // to the power -0.5 would make the attention scale infinite.
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .required(llamaKeys::headDim, &C::headDimensions)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::ropeTraditional, &C::ropeTraditional)
                            .required("attn_logit_softcapping", &C::attnLogitSoftcapping)
                            .required("final_logit_softcapping", &C::finalLogitSoftcapping)
                            .required("query_pre_attn_scalar", &C::queryPreAttnScalar)
                            .optional("sliding_window", &C::slidingWindow)
                            .optional("layer_types", &C::layerTypes)
                            .optional(gemmaKeys::hiddenActivation, &C::hiddenActivation);
  return k;
}

Gemma2Configuration Gemma2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Gemma2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

std::vector<bool> Gemma2Configuration::slidingLayers() const {
  // The clamp comes before the count sizes a vector: a negative count would convert to a huge
  // size, and an outsized one would allocate needlessly.
  const int layers = std::clamp(hiddenLayers, 0, kMaximumDecoderLayers);
  if (layerTypes) return slidingLayersOf(*layerTypes, layers);
  std::vector<bool> sliding(layers);
  // Without "layer_types" the even layers slide: five layers give true, false, true, false, true.
  for (int i = 0; i < layers; ++i) sliding[i] = i % 2 == 0;
  return sliding;
}

nn::GELU::Approximation Gemma2Configuration::activation() const {
  return geluActivation(hiddenActivation, nn::GELU::Approximation::none, std::string(kTypeName));
}

DecoderLayout Gemma2Configuration::layout() const {
  auto layout = recordLayout(*this, headDimensions, rmsNormEps);
  layout.tieWordEmbeddings = true;
  layout.rope = [dims = headDimensions, base = ropeTheta, traditional = ropeTraditional] {
    return initializeRope(dims, base, traditional, std::nullopt, std::nullopt);
  };
  // "layer_types" reaches the layout only together with a window; without one, both sliding fields
  // are left as recordLayout set them.
  if (slidingWindow) {
    layout.slidingWindow = slidingWindow;
    layout.slidingLayers = slidingLayers();
  }
  return layout;
}

void Gemma2Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // Runs before layout(), which reads the same list to mark the sliding layers.
  checkLayerTypes(layerTypes, hiddenLayers, context);
  activation();
  layout().check(context);
}

Gemma2Attention::Gemma2Attention(const Gemma2Configuration& configuration)
    : DecoderAttention(configuration.layout()), logitSoftCap(configuration.attnLogitSoftcapping) {
  // Runs after the base constructor, so this value is the one that stands. A query_pre_attn_scalar
  // of 256 gives 0.0625, whatever the head size is.
  scale = std::pow(configuration.queryPreAttnScalar, -0.5f);
}

mx::array Gemma2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  const auto qkv = jointLinear(x, {wq.get(), wk.get(), wv.get()});
  // Splits the last axis into heads and moves them ahead of the positions. With 8 heads, 5 tokens
  // and a projection 2048 wide, [B, 5, 2048] becomes [B, 8, 5, 256]. Keys and values use kvHeads,
  // which may be smaller.
  auto q = mx::transpose(mx::reshape(qkv[0], {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape(qkv[1], {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape(qkv[2], {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Both rotations come before the cache update, since the position offset is taken from the cache
  // and the update moves it on by L.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  // A quantized cache is a KVCache too, so it has to be tested for before the plain branch. A null
  // cache fails both tests, and attention then covers just the current tokens.
  if (auto quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    // Scores are soft-capped here, so a quantized cache's history is read back in full.
    const auto [qk, qv] = quantized->updateQuantized(k, v);
    // Casting to the query's type keeps the scores from being promoted to another type by the
    // dequantized history.
    auto restore = [&](const QuantizedTensor& t) {
      return mx::astype(mx::dequantize(t.packed, t.scales, t.biases, quantized->groupSize(),
                                       quantized->bits(), quantized->mode()),
                        q.dtype());
    };
    k = restore(qk);
    v = restore(qv);
  } else if (cache) {
    // From here k and v hold what the cache returns, so their length can exceed L, and the mask
    // has to fit that length.
    std::tie(k, v) = cache->update(k, v);
  }
  // The cap must come before the mask. Its tanh would turn a masked score of minus infinity into
  // just minus the cap, and hidden positions would get some weight after the softmax.
  auto scores = Gemma::softcap(groupedQueryAttentionScores(q, k, scale), logitSoftCap);
  scores = applyAttentionMaskMode(mask, scores);
  // The last argument asks for the precise softmax, which accumulates in higher precision when the
  // scores are float16.
  auto weights = mx::softmax(scores, -1, true);
  auto o = groupedQueryAttentionOutput(weights, v, heads);
  // Undoes the head split, so the output projection sees one row of heads times head size per
  // token.
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

Gemma2TransformerBlock::Gemma2TransformerBlock(const Gemma2Configuration& configuration) {
  const int H = configuration.hiddenSize;
  const float eps = configuration.rmsNormEps;
  attention = std::make_shared<Gemma2Attention>(configuration);
  gatedMLP = std::make_shared<Gemma::GELUGatedMLP>(H, configuration.intermediateSize,
                                                   configuration.activation());
  inputNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  preFeedforwardNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  postFeedforwardNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  postAttentionNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  // The names must match the checkpoint. All four norms have the same shape, so swapping two of
  // them would still load and quietly give wrong results.
  registerModule("self_attn", attention);
  registerModule("mlp", gatedMLP);
  registerModule("input_layernorm", inputNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardNorm);
  registerModule("post_attention_layernorm", postAttentionNorm);
}

mx::array Gemma2TransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                             KVCache* cache) {
  // Here "post_attention_layernorm" norms the attention's output before the add, whereas in the
  // Gemma block the norm of that name is applied to the MLP's input.
  auto x = h + (*postAttentionNorm)((*attention)((*inputNorm)(h), mask, cache));
  return x + (*postFeedforwardNorm)((*gatedMLP)((*preFeedforwardNorm)(x)));
}

Gemma2ModelInner::Gemma2ModelInner(const Gemma2Configuration& configuration)
    : DecoderModelInner(
          configuration.layout(),
          [&configuration](int) { return std::make_shared<Gemma2TransformerBlock>(configuration); },
          std::make_shared<Gemma::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps)),
      hiddenScale(std::sqrt(static_cast<float>(configuration.hiddenSize))) {}

mx::array Gemma2ModelInner::operator()(const mx::array& tokens,
                                       const std::optional<KVCacheList>& cache) {
  // Checked first because the loop below indexes the cache list by layer.
  checkCacheCount(cache, layers.size());
  auto h = embed(tokens);
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  // Built once from the first cache and shared by the layers, which relies on their caches holding
  // the same number of positions.
  const auto full = createAttentionMask(h, first, std::nullopt, true);
  // With no sliding block the windowed mask is not built, and the name just refers to the full
  // one.
  const auto sliding =
      hasSlidingBlocks() ? createAttentionMask(h, first, slidingWindow, true) : full;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, layers[i]->slidingWindowAttention ? sliding : full,
                     cache ? (*cache)[i].get() : nullptr);
  }
  return (*finalNorm)(h);
}

mx::array Gemma2ModelInner::embed(const mx::array& tokens) {
  auto h = (*embedTokens)(tokens);
  // The factor is made in the embeddings' type so that the product keeps that type.
  return h * mx::array(hiddenScale, h.dtype());
}

Gemma2Model::Gemma2Model(const Gemma2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<Gemma2ModelInner>(configuration)),
      logitSoftCap(configuration.finalLogitSoftcapping),
      configuration(configuration) {}

mx::array Gemma2Model::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  // The cap bounds the logits without reordering them: with a cap of 30, a raw 30 becomes about
  // 22.8. Greedy picks stay the same, but sampling probabilities change.
  return Gemma::softcap(DenseDecoderModel::operator()(tokens, cache), logitSoftCap);
}

mx::array Gemma2Model::logitsAt(const mx::array& tokens, const std::vector<int>& positions) {
  // Needs the same cap as the full pass, or logits for chosen positions would differ from those of
  // operator().
  return Gemma::softcap(DenseDecoderModel::logitsAt(tokens, positions), logitSoftCap);
}

KVCacheList Gemma2Model::newCache(const std::optional<GenerateParameters>& parameters) {
  // LanguageModel's version is named so that no DenseDecoderModel override is used. The inner
  // model derives its masks from the first cache, so the layers need caches of the same kind.
  return LanguageModel::newCache(parameters);
}

std::shared_ptr<const MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace VantrelLLM
