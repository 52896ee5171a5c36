/*
 * Builds a decoder with parallel residual steps: one layer norm feeds both attention and the
 * feed-forward network, and their outputs are added to the block input together. The configuration
 * is read through a key table, and its layout() supplies the head shape and a rotary embedding
 * that covers part of each head. PhiDecoderLayer normalizes once and calls PhiAttention, which
 * rotates, updates the cache and attends. checkConstructionLimits should pass before the model is
 * built, since the constructors take the sizes as given.
 */
#include "VantrelLLM/models/Phi.h"

#include <mlx/mlx.h>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<PhiConfiguration>& PhiConfiguration::keys() {
  using C = PhiConfiguration;
  // The key/value head count falls back to attentionHeads, so that key has to be read earlier in
  // the chain.
  static const auto k = ConfigurationKeys<C>()
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionalEmbeddings)
                            .required(llamaKeys::vocabSize, &C::vocabularySize)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .required("partial_rotary_factor", &C::partialRotaryFactor)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .required("layer_norm_eps", &C::layerNormEps)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted("qk_layernorm", &C::qkLayernorm);
  return k;
}

PhiConfiguration PhiConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void PhiConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// The zero case avoids an integer division by zero: checkConstructionLimits calls this before the
// layout check has looked at the head count.
int PhiConfiguration::headDimensions() const {
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// The rotary embedding turns this many leading features of a head and passes the rest through
// unchanged.
int PhiConfiguration::ropeDimensions() const {
  return partialRotaryDimensions(partialRotaryFactor, headDimensions());
}

DecoderLayout PhiConfiguration::layout() const {
  auto layout = recordLayout(*this, headDimensions(), layerNormEps);
  // Biases are fixed for this model, the output head included; no configuration key switches them
  // off.
  layout.qkvBias = layout.outputBias = layout.mlpBias = layout.headBias = true;
  layout.rope = [dims = ropeDimensions(), base = ropeTheta] {
    return std::make_shared<nn::RoPE>(dims, false, base);
  };
  return layout;
}

void PhiConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // The first condition guards the remainder against zero heads. Without the divisibility rule the
  // head width would be silently truncated: 2560 over 32 heads gives 80, and so would 2570.
  if (attentionHeads >= 1 && hiddenSize % attentionHeads != 0) {
    throw ModelFactoryError::invalidConfiguration("hidden_size must be divisible by num_heads");
  }
  checkPartialRotaryFactor(partialRotaryFactor, headDimensions(), context);
  layout().check(context);
}

PhiAttention::PhiAttention(const PhiConfiguration& configuration) {
  const auto layout = configuration.layout();
  // Sets heads, kvHeads and headDim, which the projections below are sized from, so it has to run
  // first.
  takeShape(layout);
  wq = std::make_shared<nn::Linear>(layout.hiddenSize, heads * headDim, true);
  wk = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, true);
  wv = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, true);
  wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, true);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("dense", wo);
  // Both norms are created together or stay null together, which is why the forward pass tests
  // just the query norm. They span a single head's width, not the whole projection.
  if (configuration.qkLayernorm) {
    qLayerNorm = std::make_shared<nn::LayerNorm>(headDim, configuration.layerNormEps);
    kLayerNorm = std::make_shared<nn::LayerNorm>(headDim, configuration.layerNormEps);
    registerModule("q_layernorm", qLayerNorm);
    registerModule("k_layernorm", kLayerNorm);
  }
}

mx::array PhiAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                   KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The result is [B, heads, L, headDim]: the rotary embedding expects positions on the
  // second-to-last axis.
  auto q = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, headDim}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  if (qLayerNorm) {
    q = (*qLayerNorm)(q);
    k = (*kLayerNorm)(k);
  }
  // Both rotations have to happen before attentionWithCacheUpdate, because they take their
  // starting position from the cache and that call adds the new keys and values to it.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  // Queries are raised to float32 so that attention scores computed from half-precision weights
  // keep enough range and precision. The next line returns the result to the type of the values,
  // so the output projection does not run in the wider type.
  auto o = attentionWithCacheUpdate(mx::astype(q, mx::float32), k, v, cache, scale, mask);
  o = mx::astype(o, v.dtype());
  // Heads move back behind the positions before merging; the -1 then works out to heads * headDim,
  // the input width of the output projection.
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

PhiDecoderLayer::PhiDecoderLayer(const PhiConfiguration& configuration)
    : layerNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.layerNormEps)) {
  // Both parts are stored in the base block's members and registered under the names used for the
  // weights; the block's single norm is kept separately in layerNorm.
  attention = std::make_shared<PhiAttention>(configuration);
  mlp = std::make_shared<DecoderGELUMLP>(configuration.hiddenSize, configuration.intermediateSize,
                                         true, nn::GELU::Approximation::tanh, "fc1", "fc2");
  registerModule("self_attn", attention);
  registerModule("input_layernorm", layerNorm);
  registerModule("mlp", mlp);
}

mx::array PhiDecoderLayer::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  // The normalized input is computed once and shared. The feed-forward network therefore does not
  // see the attention output, and running the two in sequence would change the results.
  const auto n = (*layerNorm)(h);
  return ((*attention)(n, mask, cache) + (*mlp)(n)) + h;
}

// The final norm is passed in explicitly as a LayerNorm, matching the blocks, and is registered
// under the key "final_layernorm".
PhiModel::PhiModel(const PhiConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [&configuration](int) { return std::make_shared<PhiDecoderLayer>(configuration); },
              std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.layerNormEps),
              DecoderModelKeys{.norm = "final_layernorm"})),
      configuration(configuration) {}

}  // namespace VantrelLLM
