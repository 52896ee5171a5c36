/*
 * Builds a decoder that normalizes by root mean square without learned weights, and defines its
 * rotary layer, attention, MLP and block for the shared decoder classes. Tokens are embedded and
 * normalized, pass through the blocks, are normalized again and projected to logits, which the
 * outer model squashes with tanh. Because the norms have no parameters, blocks keep just an
 * epsilon and register no norm modules. The names given to registerModule and registerParameter
 * form the checkpoint keys, so renaming one breaks loading.
 */
#include "VantrelLLM/models/NanoChat.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/BlockStack.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "nn/Activations.h"

namespace VantrelLLM {

const ConfigurationKeys<NanoChatConfiguration>& NanoChatConfiguration::keys() {
  using C = NanoChatConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .required(llamaKeys::vocabSize, &C::vocabularySize)
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::rmsNormEps, &C::rmsNormEps)
                            .defaulted("logits_softcap", &C::logitsSoftcap);
  return k;
}

NanoChatConfiguration NanoChatConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void NanoChatConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int NanoChatConfiguration::headDim() const {
  // There is no key for an explicit head size, so it is always derived: hiddenSize 1280 over 10
  // heads gives 128.
  return headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
}

DecoderLayout NanoChatConfiguration::layout() const {
  const int dims = headDim();
  DecoderLayout layout = recordLayout(*this, dims, rmsNormEps);
  layout.rope = [dims, base = ropeTheta]() -> std::shared_ptr<nn::RoPELayer> {
    return std::make_shared<NanoChatRoPE>(dims, base);
  };
  return layout;
}

void NanoChatConfiguration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

mx::array parameterFreeRMSNorm(const mx::array& x, float eps) {
  auto meanSquare = mx::mean(mx::square(x), -1, true);
  // The epsilon is created in x's type, since a float32 one would promote half-precision input. It
  // also keeps an all-zero vector finite, and so zero. For [3, 4] the mean square is 12.5 and the
  // result about [0.85, 1.13].
  return x * mx::rsqrt(meanSquare + mx::array(eps, x.dtype()));
}

NanoChatRoPE::NanoChatRoPE(int dimensions, float base)
    : dimensions(dimensions), freqs(mx::array(0.0f)) {
  const int half = dimensions / 2;
  // The logarithm is taken in double and narrowed once. For 8 dimensions and base 10000, half is 4
  // and the step about 2.303, which makes freqs about -1, -10, -100 and -1000.
  const float step = static_cast<float>(std::log(static_cast<double>(base)) / half);
  auto e = mx::arange(0, half, mx::float32);
  freqs = mx::negative(mx::exp(e * step));
  registerParameter("freqs", freqs);
}

mx::array NanoChatRoPE::operator()(const mx::array& x, int offset) {
  // The base is left empty because fast::rope takes either a base or explicit frequencies, not
  // both.
  return mx::fast::rope(x, dimensions, false, std::nullopt, 1.0f, offset, freqs);
}

mx::array NanoChatRoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return mx::fast::rope(x, dimensions, false, std::nullopt, 1.0f, offsets, freqs);
}

mx::array ParameterFreeRMSNorm::operator()(const mx::array& x) {
  return parameterFreeRMSNorm(x, eps);
}

// Fills the inherited head counts, scale and rotary layer itself and adds four projections without
// biases. The scale is 1 / sqrt(headDim), so 64 dimensions give 0.125.
NanoChatAttention::NanoChatAttention(const NanoChatConfiguration& config) : eps(config.rmsNormEps) {
  heads = config.attentionHeads;
  kvHeads = config.kvHeads;
  headDim = config.headDim();
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  cQ = std::make_shared<nn::Linear>(config.hiddenSize, heads * headDim, false);
  cK = std::make_shared<nn::Linear>(config.hiddenSize, kvHeads * headDim, false);
  cV = std::make_shared<nn::Linear>(config.hiddenSize, kvHeads * headDim, false);
  cProj = std::make_shared<nn::Linear>(heads * headDim, config.hiddenSize, false);
  // Calling the layout's factory makes a new rotary layer for each attention, so every block
  // registers its own "freqs" under "rope".
  rope = config.layout().rope();
  registerModule("c_q", cQ);
  registerModule("c_k", cK);
  registerModule("c_v", cV);
  registerModule("c_proj", cProj);
  registerModule("rope", rope);
}

mx::array NanoChatAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Splits the last axis into heads and moves them forward, giving [B, heads, L, headDim]. Keys
  // and values use kvHeads, which may be smaller.
  auto q = mx::transpose(mx::reshape((*cQ)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*cK)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*cV)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Both rotations must come before the cache update below, because the position offset is taken
  // from the cache as it stood before these tokens. The values are neither rotated nor normalized.
  q = parameterFreeRMSNorm(applyRotaryPosition(*rope, q, cache), eps);
  k = parameterFreeRMSNorm(applyRotaryPosition(*rope, k, cache), eps);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  // Moves the heads back behind the sequence axis and joins them to heads * headDim features, the
  // input width of c_proj.
  return (*cProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

NanoChatMLP::NanoChatMLP(const NanoChatConfiguration& config)
    : cFc(std::make_shared<nn::Linear>(config.hiddenSize, config.intermediateSize, false)),
      cProj(std::make_shared<nn::Linear>(config.intermediateSize, config.hiddenSize, false)) {
  registerModule("c_fc", cFc);
  registerModule("c_proj", cProj);
}

mx::array NanoChatMLP::operator()(const mx::array& x) {
  return (*cProj)(nn::reluSquared((*cFc)(x)));
}

NanoChatBlock::NanoChatBlock(const NanoChatConfiguration& config) : eps(config.rmsNormEps) {
  attention = std::make_shared<NanoChatAttention>(config);
  mlp = std::make_shared<NanoChatMLP>(config);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

mx::array NanoChatBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                    KVCache* cache) {
  // The residual sum carries h itself; the norm applies to what the attention reads. The MLP then
  // works on the updated x, so the two steps cannot be swapped.
  auto x = h + (*attention)(parameterFreeRMSNorm(h, eps), mask, cache);
  return x + (*mlp)(parameterFreeRMSNorm(x, eps));
}

NanoChatModelInner::NanoChatModelInner(const NanoChatConfiguration& config)
    : DecoderModelInner(
          config.layout(), [&config](int) { return std::make_shared<NanoChatBlock>(config); },
          std::make_shared<ParameterFreeRMSNorm>(config.rmsNormEps),
          DecoderModelKeys{.embedding = "wte", .layers = "h"}) {}

mx::array NanoChatModelInner::operator()(const mx::array& tokens,
                                         const std::optional<KVCacheList>& cache) {
  // Reads from the inside out: embed, normalize, run the blocks, normalize. One norm object can
  // serve both ends because it has no weights to tell them apart.
  return (*finalNorm)(runBlocks((*finalNorm)((*embedTokens)(tokens)), layers, cache));
}

NanoChatModel::NanoChatModel(const NanoChatConfiguration& config)
    : DenseDecoderModel(config.layout(), std::make_shared<NanoChatModelInner>(config),
                        "transformer"),
      modelType(config.modelType),
      config(config) {}

mx::array NanoChatModel::operator()(const mx::array& tokens,
                                    const std::optional<KVCacheList>& cache) {
  // The qualified call runs the shared path from tokens to logits; an unqualified one would call
  // this override again.
  auto logits = DenseDecoderModel::operator()(tokens, cache);
  if (config.logitsSoftcap > 0) {
    const mx::array cap(config.logitsSoftcap);
    // Keeps logits within ±cap while preserving their order, so small values barely change: with a
    // cap of 15, a logit of 1 stays near 1 and 30 becomes about 14.46.
    logits = cap * mx::tanh(logits / cap);
  }
  return logits;
}

}  // namespace VantrelLLM
