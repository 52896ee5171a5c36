/*
 * Turns a JSON configuration into a decoder whose layers differ by index, and adapts checkpoint
 * weights to it. The configuration is decoded from a key table, checked against limits, then
 * reduced to a layout and a routing record from which the modules are built. The entries of the
 * layer list set the depth and pick rotation or none; a threshold index picks a dense or an expert
 * feed-forward block. Weights pass through sanitize, which stacks the tensors of separate experts
 * into the form the expert block holds.
 */
#include "VantrelLLM/models/AfMoE.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/ExpertStacking.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/SmolLM3.h"

namespace VantrelLLM {

const ConfigurationKeys<AfMoEConfiguration>& AfMoEConfiguration::keys() {
  using C = AfMoEConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .defaulted("vocab_size", &C::vocabularySize)
                            .defaulted("hidden_size", &C::hiddenSize)
                            .defaulted("intermediate_size", &C::intermediateSize)
                            .defaulted("moe_intermediate_size", &C::moeIntermediateSize)
                            .defaulted("num_hidden_layers", &C::hiddenLayers)
                            .defaulted("num_attention_heads", &C::attentionHeads)
                            .defaulted("num_key_value_heads", &C::kvHeads)
                            .defaulted("head_dim", &C::headDim)
                            .defaulted("max_position_embeddings", &C::maxPositionEmbeddings)
                            .defaulted("rms_norm_eps", &C::rmsNormEps)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .defaulted("tie_word_embeddings", &C::tieWordEmbeddings)
                            .defaulted("num_experts", &C::numExperts)
                            .defaulted("num_experts_per_tok", &C::numExpertsPerToken)
                            .defaulted("num_shared_experts", &C::numSharedExperts)
                            .defaulted("num_dense_layers", &C::numDenseLayers)
                            .defaulted("route_norm", &C::routeNorm)
                            .defaulted("route_scale", &C::routeScale)
                            .defaulted("score_func", &C::scoreFunc)
                            .defaulted("n_group", &C::nGroup)
                            .defaulted("topk_group", &C::topkGroup)
                            .required("layer_types", &C::layerTypes)
                            .defaulted("sliding_window", &C::slidingWindow)
                            .defaulted("mup_enabled", &C::mupEnabled);
  return k;
}

AfMoEConfiguration AfMoEConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void AfMoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// The size is capped one above the maximum before it is narrowed to int. A list that is far too
// long therefore neither wraps to a small or negative count nor looks acceptable: it still reads
// as more than kMaximumDecoderLayers.
int AfMoEConfiguration::layerCount() const {
  return static_cast<int>(std::min<std::size_t>(layerTypes.size(), kMaximumDecoderLayers + 1));
}

// The index is not checked, so layer must lie in [0, layerTypes.size()). A string other than
// "sliding_attention", even a misspelled one, counts as full attention.
bool AfMoEConfiguration::isSlidingLayer(int layer) const {
  return layerTypes[static_cast<std::size_t>(layer)] == "sliding_attention";
}

// With num_dense_layers = 2, layers 0 and 1 are dense and layer 2 is the first expert layer; with
// 0, all layers are expert layers.
bool AfMoEConfiguration::isExpertLayer(int layer) const {
  return layer >= numDenseLayers;
}

DecoderLayout AfMoEConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  // The depth comes from the layer list rather than from num_hidden_layers, so that isSlidingLayer
  // has an entry for each layer that gets built.
  layout.hiddenLayers = layerCount();
  layout.qkNorm = true;
  // Captured by value, so the closure stays usable after this configuration is gone.
  layout.rope = [dims = headDim, base = ropeTheta, scaling = ropeScaling] {
    return initializeRope(dims, base, false, scaling, std::nullopt);
  };
  layout.slidingWindow = slidingWindow;
  layout.slidingLayers = slidingLayersOf(layerTypes, layerCount());
  return layout;
}

// Both checkConstructionLimits and the expert block take their routing from here, so the values
// that are checked are the values that run.
GroupedRouting AfMoEConfiguration::routing() const {
  return {.topK = numExpertsPerToken,
          .groups = nGroup,
          .keptGroups = topkGroup,
          .groupScore = GroupScore::topTwoSum,
          .renormalize = routeNorm,
          .scalingFactor = routeScale};
}

void AfMoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  // layout() replaces this count with the length of the layer list, so the layout check below
  // would not notice a negative value.
  if (hiddenLayers < 0) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": num_hidden_layers must not be negative, got " + std::to_string(hiddenLayers));
  }
  layout().check(context);
  // With no expert layer, the routing and expert widths are never used and may hold values that
  // would fail below. Two layers with num_dense_layers = 2 stop here.
  if (layerCount() <= numDenseLayers) return;
  routing().check(numExperts, context);
  checkExpertRouting(numExperts, numExpertsPerToken, moeIntermediateSize, hiddenSize, context);
  // The product is widened to 64 bits before multiplying: 65536 * 65536 would overflow a 32-bit
  // int. AfMoEMoE later computes the same product in plain int.
  if (numSharedExperts > 0 &&
      !fitsMatrix(std::int64_t{moeIntermediateSize} * numSharedExperts, hiddenSize)) {
    throw ModelFactoryError::invalidConfiguration(context + ": the shared experts are too large");
  }
}

// The gate is as wide as the joined heads, so the two multiply element by element; with 32 heads
// of 64 both are 2048 wide.
AfMoEAttention::AfMoEAttention(const DecoderLayout& layout)
    : DecoderAttention(layout),
      gateProj(std::make_shared<nn::Linear>(layout.hiddenSize, heads * headDim, false)) {
  registerModule("gate_proj", gateProj);
}

mx::array AfMoEAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                     KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Splits the last axis into n heads before the norm runs, so each head is normalized over its
  // own headDim values, and then moves the heads ahead of the positions: [B, L, n * headDim]
  // becomes [B, n, L, headDim].
  auto heads_ = [&](const mx::array& a, int n, nn::RMSNorm& norm) {
    return mx::transpose(norm(mx::reshape(a, {B, L, n, headDim})), {0, 2, 1, 3});
  };
  // Queries and keys are normalized before they are rotated, and both rotations take their
  // position from the cache before the attention call adds this step to it. Values are neither
  // normalized nor rotated.
  auto q = applyRotaryPosition(*rope, heads_((*wq)(x), heads, *qNorm), cache);
  auto k = applyRotaryPosition(*rope, heads_((*wk)(x), kvHeads, *kNorm), cache);
  auto v = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1});
  // The gate is computed from the layer input x, not from the attention result, and is applied
  // before the output projection mixes the heads.
  return (*wo)(o * mx::sigmoid((*gateProj)(x)));
}

AfMoERouter::AfMoERouter(int hiddenSize, int numExperts)
    : gate(std::make_shared<nn::Linear>(hiddenSize, numExperts, false)) {
  registerModule("gate", gate);
}

// The bias starts at zero, which leaves the choice of experts to the scores alone until weights
// are loaded. The shared experts form one wider MLP rather than several: two of width 1024 become
// a single one of width 2048. With none, the pointer stays null and is passed on as null in the
// forward pass.
AfMoEMoE::AfMoEMoE(const AfMoEConfiguration& c)
    : routing(c.routing()),
      sigmoidScores(c.scoreFunc == "sigmoid"),
      router(std::make_shared<AfMoERouter>(c.hiddenSize, c.numExperts)),
      expertBias(mx::zeros({c.numExperts})),
      experts(std::make_shared<SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts)) {
  registerModule("router", router);
  registerParameter("expert_bias", expertBias);
  registerModule("experts", experts);
  if (c.numSharedExperts >= 1) {
    sharedExperts = std::make_shared<DecoderMLP>(c.hiddenSize,
                                                 c.moeIntermediateSize * c.numSharedExperts, false);
    registerModule("shared_experts", sharedExperts);
  }
}

mx::array AfMoEMoE::operator()(const mx::array& x) {
  // Scores are computed in float32 even for a half-precision model, since coarse rounding could
  // make close experts tie and change which ones are picked.
  auto logits = mx::astype((*router->gate)(x), mx::float32);
  auto scores = sigmoidScores ? mx::sigmoid(logits) : mx::softmax(logits, -1, true);
  const auto [indices, weights] = routeExperts(scores, expertBias, routing);
  return routedAndSharedExperts(x, *experts, indices, weights, sharedExperts.get());
}

AfMoEDecoderLayer::AfMoEDecoderLayer(const DecoderLayout& layout, const AfMoEConfiguration& c,
                                     int layer) {
  attention = std::make_shared<AfMoEAttention>(layout);
  // The base attention has already built a rotary embedding from the layout; full-attention layers
  // swap it for one that leaves positions out. The forward pass goes through this pointer and
  // needs no branch.
  if (!c.isSlidingLayer(layer)) attention->rope = std::make_shared<NoPE>();
  if (c.isExpertLayer(layer)) {
    mlp = std::make_shared<AfMoEMoE>(c);
  } else {
    mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize, false);
  }
  auto norm = [&] { return std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preMlpLayerNorm = norm();
  postMlpLayerNorm = norm();
  slidingWindowAttention = c.isSlidingLayer(layer);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_mlp_layernorm", preMlpLayerNorm);
  registerModule("post_mlp_layernorm", postMlpLayerNorm);
}

mx::array AfMoEDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  // Each post norm acts on the branch output before it is added, so the residual stream itself
  // passes through unnormalized.
  auto h = x + (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache));
  return h + (*postMlpLayerNorm)((*mlp)((*preMlpLayerNorm)(h)));
}

AfMoEModelInner::AfMoEModelInner(const DecoderLayout& layout, const AfMoEConfiguration& c)
    : DecoderModelInner(layout,
                        [layout, &c](int layer) {
                          // c is captured by reference while layout is copied, so this factory may
                          // run only while the caller's configuration is alive.
                          return std::make_shared<AfMoEDecoderLayer>(layout, c, layer);
                        }),
      mupEnabled(c.mupEnabled),
      hiddenSize(c.hiddenSize) {}

mx::array AfMoEModelInner::embed(const mx::array& tokens) {
  auto h = DecoderModelInner::embed(tokens);
  if (!mupEnabled) return h;
  // The factor is cast to the embedding's type because a float32 array would promote
  // half-precision embeddings, and everything after them, to float32. For a hidden size of 2048
  // the factor is about 45.25.
  return h * mx::array(std::sqrt(static_cast<float>(hiddenSize)), h.dtype());
}

// In the initializer list the name configuration means the parameter, not the member, which is
// still unset when the base class is constructed.
AfMoEModel::AfMoEModel(const AfMoEConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<AfMoEModelInner>(configuration.layout(), configuration)),
      configuration(configuration) {}

Weights AfMoEModel::sanitize(Weights weights) {
  weights = DenseDecoderModel::sanitize(std::move(weights));
  // Dense layers are left out because they have no experts to stack. With num_dense_layers = 2 and
  // four layers this visits 2 and 3, where "model.layers.2.mlp.experts.0.up_proj.weight" and its
  // siblings are joined as "model.layers.2.mlp.experts.up_proj.weight".
  for (int layer = configuration.numDenseLayers; layer < configuration.layerCount(); ++layer) {
    const auto experts = "model.layers." + std::to_string(layer) + ".mlp.experts";
    stackExpertTensors(
        weights, experts, experts, configuration.numExperts,
        {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
  }
  return weights;
}

}  // namespace VantrelLLM
