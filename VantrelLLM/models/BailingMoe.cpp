/*
 * Builds a decoder from a JSON configuration, choosing per layer between a dense MLP and routed
 * experts, and reshapes checkpoint weights to match. The configuration derives a DecoderLayout and
 * a GroupedRouting, and both the limit checks and the module constructors read these, so the two
 * work from the same numbers. In a forward pass one fused projection supplies queries, keys and
 * values. In expert layers the gate then turns the hidden state into expert indices and weights,
 * which combine the switch MLP's outputs before the shared experts are added.
 */
#include "VantrelLLM/models/BailingMoe.h"

#include <mlx/mlx.h>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

// One table serves both decode and encode, so a field added here is read and written under the
// same key.
const ConfigurationKeys<BailingMoeConfiguration>& BailingMoeConfiguration::keys() {
  using C = BailingMoeConfiguration;
  // Built on the first call and shared by later ones; the language makes this initialization
  // thread safe.
  static const auto k =
      ConfigurationKeys<C>()
          .required("model_type", &C::modelType)
          .required("hidden_size", &C::hiddenSize)
          .required("intermediate_size", &C::intermediateSize)
          .optional("max_position_embeddings", &C::maxPositionEmbeddings)
          .required("moe_intermediate_size", &C::moeIntermediateSize)
          .required("num_experts", &C::numExperts)
          .required("num_shared_experts", &C::numSharedExperts)
          .required("norm_topk_prob", &C::normTopkProb)
          .required("num_attention_heads", &C::attentionHeads)
          .required("num_experts_per_tok", &C::numExpertsPerToken)
          .required("num_hidden_layers", &C::hiddenLayers)
          .required("num_key_value_heads", &C::kvHeads)
          .required("rms_norm_eps", &C::rmsNormEps)
          .required("rope_theta", &C::ropeTheta)
          .required("vocab_size", &C::vocabularySize)
          .required("first_k_dense_replace", &C::firstKDenseReplace)
          .optional("rope_scaling", &C::ropeScaling)
          .required("use_bias", &C::useBias)
          .required("use_qkv_bias", &C::useQKVBias)
          .required("use_qk_norm", &C::useQKNorm)
          .required("tie_word_embeddings", &C::tieWordEmbeddings)
          .required("partial_rotary_factor", &C::partialRotaryFactor)
          .required("moe_router_enable_expert_bias", &C::moeRouterEnableExpertBias)
          .required("routed_scaling_factor", &C::routedScalingFactor)
          .required("score_function", &C::scoreFunction)
          .required("n_group", &C::nGroup)
          .required("topk_group", &C::topkGroup)
          .optional("moe_shared_expert_intermediate_size", &C::moeSharedExpertIntermediateSize);
  return k;
}

BailingMoeConfiguration BailingMoeConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void BailingMoeConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int BailingMoeConfiguration::headDim() const {
  return headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
}

// Layers count from 0: with firstKDenseReplace 1 and three layers, layer 0 is dense and layers 1
// and 2 hold experts. Without experts every layer is dense, whatever the threshold.
bool BailingMoeConfiguration::isExpertLayer(int layer) const {
  return numExperts >= 1 && layer >= firstKDenseReplace;
}

// The shared experts are built as one MLP of their combined width: 2 experts of width 1408 give
// 2816. The routed experts' width stands in when no separate one is configured.
int BailingMoeConfiguration::sharedExpertWidth() const {
  return numSharedExperts * moeSharedExpertIntermediateSize.value_or(moeIntermediateSize);
}

DecoderLayout BailingMoeConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  layout.qkvBias = useQKVBias;
  layout.outputBias = useBias;
  layout.mlpBias = useBias;
  layout.qkNorm = useQKNorm;
  // The rope factory captures its values by copy, so a layout can outlive the configuration that
  // made it.
  layout.rope = [dims = partialRotaryDimensions(partialRotaryFactor, headDim()), base = ropeTheta,
                 scaling = ropeScaling] {
    return initializeRope(dims, base, false, scaling, std::nullopt);
  };
  return layout;
}

// The gate keeps this description for its forward passes and checkConstructionLimits tests the
// same one, so a routing change belongs here.
GroupedRouting BailingMoeConfiguration::routing() const {
  return {.topK = numExpertsPerToken,
          .groups = nGroup,
          .keptGroups = topkGroup,
          .groupScore = GroupScore::topTwoSum,
          .renormalize = normTopkProb,
          .renormalizeEpsilon = 1e-20f,
          .scalingFactor = routedScalingFactor};
}

// Throws on the first limit that fails. The rotary and layout limits hold for every model, the
// routing and expert widths only when some layer has experts.
void BailingMoeConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  checkPartialRotaryFactor(partialRotaryFactor, headDim(), context);
  layout().check(context);
  // Asks the layers rather than numExperts alone: with 8 experts, 4 layers and firstKDenseReplace
  // 4, no expert layer is built, so the routing fields are not examined.
  bool anyExperts = false;
  for (int layer = 0; layer < hiddenLayers; ++layer) anyExperts |= isExpertLayer(layer);
  if (!anyExperts) return;
  routing().check(numExperts, context);
  checkExpertRouting(numExperts, numExpertsPerToken, moeIntermediateSize, hiddenSize, context);
  if (numSharedExperts > 0 &&
      (sharedExpertWidth() < 1 ||
       !fitsMatrix(std::int64_t{numSharedExperts} *
                       moeSharedExpertIntermediateSize.value_or(moeIntermediateSize),
                   hiddenSize))) {
    throw ModelFactoryError::invalidConfiguration(context +
                                                  ": the shared experts' width is out of range");
  }
}

// One projection yields all three parts: with 8 heads, 2 key-value heads and headDim 64 its output
// is (8 + 4) * 64 = 768 wide. takeShape has to come first, since the widths below use the heads,
// kvHeads and headDim it sets.
BailingMoeAttention::BailingMoeAttention(const DecoderLayout& layout, bool outputBias) {
  takeShape(layout);
  queryKeyValue = std::make_shared<nn::Linear>(layout.hiddenSize, (heads + 2 * kvHeads) * headDim,
                                               layout.qkvBias);
  wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, outputBias);
  registerModule("query_key_value", queryKeyValue);
  registerModule("dense", wo);
  // Both norms are created together or not at all; the forward pass tests only qNorm before using
  // the two.
  if (layout.qkNorm) {
    qNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
    kNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
    registerModule("query_layernorm", qNorm);
    registerModule("key_layernorm", kNorm);
  }
}

mx::array BailingMoeAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                          KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The split takes cumulative end positions, not sizes. With 8 heads, 2 key-value heads and
  // headDim 64 the cuts fall at 512 and 640, leaving parts 512, 128 and 128 wide.
  auto parts = mx::split((*queryKeyValue)(x), {heads * headDim, (heads + kvHeads) * headDim}, -1);
  auto q = mx::reshape(parts[0], {B, L, heads, headDim});
  auto k = mx::reshape(parts[1], {B, L, kvHeads, headDim});
  auto v = mx::reshape(parts[2], {B, L, kvHeads, headDim});
  // Normalizes after the reshape, so the norms of size headDim act on each head separately; values
  // are left as they are.
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  return attendHeads(std::move(q), std::move(k), std::move(v), mask, cache);
}

BailingMoeGate::BailingMoeGate(const BailingMoeConfiguration& c)
    : routing(c.routing()),
      gateProj(std::make_shared<nn::Linear>(c.hiddenSize, c.numExperts, false)),
      expertBias(mx::zeros({c.numExperts})) {
  registerModule("gate_proj", gateProj);
  registerParameter("expert_bias", expertBias);
}

// The logits are cast to float32 before the sigmoid, so the scores have that precision even when
// the projection runs in a narrower type.
std::pair<mx::array, mx::array> BailingMoeGate::operator()(const mx::array& x) const {
  // The bias only steers the choice: the weights are the chosen experts' unbiased scores.
  auto scores = mx::sigmoid(mx::astype((*gateProj)(x), mx::float32));
  return routeExperts(scores, expertBias, routing);
}

BailingMoeSparseMoeBlock::BailingMoeSparseMoeBlock(const BailingMoeConfiguration& c)
    : router(std::make_shared<BailingMoeGate>(c)),
      switchMLP(std::make_shared<SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts,
                                            c.useBias)) {
  registerModule("switch_mlp", switchMLP);
  registerModule("gate", router);
  // The pointer stays null without shared experts, and the forward pass then returns the routed
  // sum alone.
  if (c.numSharedExperts >= 1) {
    sharedExperts = std::make_shared<DecoderMLP>(c.hiddenSize, c.sharedExpertWidth(), c.useBias);
    registerModule("shared_experts", sharedExperts);
  }
}

mx::array BailingMoeSparseMoeBlock::operator()(const mx::array& x) {
  auto [indices, weights] = (*router)(x);
  // The weights in the router projection's type, as the experts are combined.
  auto y = (*switchMLP)(x, indices);
  auto out = weightedExpertSum(y, mx::astype(weights, router->gateProj->weight.dtype()));
  // The shared experts read the same input as the router, and their output is added without any
  // routing weight.
  return sharedExperts ? out + (*sharedExperts)(x) : out;
}

// Both kinds of MLP derive from DecoderMLP and register as "mlp", so the choice made here changes
// the parameter names below that key but not how the block holds it.
BailingMoeBlock::BailingMoeBlock(const DecoderLayout& layout, const BailingMoeConfiguration& c,
                                 int layer) {
  attention = std::make_shared<BailingMoeAttention>(layout, c.useBias);
  if (c.isExpertLayer(layer)) {
    mlp = std::make_shared<BailingMoeSparseMoeBlock>(c);
  } else {
    mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize, c.useBias);
  }
  inputLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  registerModule("attention", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Inside the initializers the name configuration means the constructor's argument, as the member
// of that name is set only after the base. The layer builder holds that argument by reference and
// must not run once it is gone.
BailingMoeModel::BailingMoeModel(const BailingMoeConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [layout = configuration.layout(), &configuration](int layer) {
                return std::make_shared<BailingMoeBlock>(layout, configuration, layer);
              },
              std::make_shared<nn::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps),
              DecoderModelKeys{.embedding = "word_embeddings"})),
      configuration(configuration) {}

// The base class's clean-up runs first in both cases. With experts, the separate tensors of each
// layer are then stacked along a new expert axis: 4 weights of shape [I, H] become one [4, I, H],
// the form the switch MLP registers.
Weights BailingMoeModel::sanitize(Weights weights) {
  if (configuration.numExperts < 1) return DenseDecoderModel::sanitize(std::move(weights));
  return stackSparseMoeExperts(
      DenseDecoderModel::sanitize(std::move(weights)), configuration.hiddenLayers, "mlp",
      configuration.numExperts,
      {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
}

}  // namespace VantrelLLM
