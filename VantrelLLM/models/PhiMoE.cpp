/*
 * Builds an expert decoder in which each token goes to two experts, on top of the long-context
 * inner model shared with Phi3. The configuration yields the layout and rope, the model builds one
 * PhiMoEDecoderLayer per block, and each layer runs attention, then the expert block, whose
 * weights come from sparseMixerRoute(). checkConstructionLimits() should pass first, because the
 * routing relies on exactly two picks and a threshold that is not negative. Checkpoint weights go
 * through sanitize() to reach the stacked layout the experts use.
 */
#include "VantrelLLM/models/PhiMoE.h"

#include <mlx/mlx.h>

#include <cmath>
#include <limits>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<PhiMoEConfiguration>& PhiMoEConfiguration::keys() {
  using C = PhiMoEConfiguration;
  static const auto k =
      ConfigurationKeys<C>()
          .required("model_type", &C::modelType)
          .required(llamaKeys::vocabSize, &C::vocabularySize)
          .required(llamaKeys::hiddenSize, &C::hiddenSize)
          .required(llamaKeys::intermediateSize, &C::intermediateSize)
          .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
          .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
          .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
          .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .required("original_max_position_embeddings", &C::originalMaxPositionEmbeddings)
          .required(llamaKeys::rmsNormEps, &C::rmsNormEps)
          .optional(llamaKeys::ropeScaling, &C::ropeScaling)
          .required("num_local_experts", &C::numLocalExperts)
          .required("num_experts_per_tok", &C::numExpertsPerToken)
          .required(llamaKeys::ropeTheta, &C::ropeTheta)
          .optional("sliding_window", &C::slidingWindow)
          .defaulted("router_jitter_noise", &C::routerJitterNoise);
  return k;
}

PhiMoEConfiguration PhiMoEConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void PhiMoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// No key gives a head width of its own, so it is the quotient: 4096 over 32 heads gives 128.
int PhiMoEConfiguration::headDim() const {
  return headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
}

// The scaling's "type" and "factor" are not consulted: the result is SuScaledRoPE even without
// "rope_scaling", with the one-element list on both sides.
std::shared_ptr<nn::RoPELayer> PhiMoEConfiguration::makeRope() const {
  const std::vector<float> unit = {1.0f};
  auto shortMScale = ropeScaling ? ropeScaling->shortMScale : std::nullopt;
  auto longMScale = ropeScaling ? ropeScaling->longMScale : std::nullopt;
  // "attention_factor" is the magnitude of a side without its own.
  if (ropeScaling && ropeScaling->attentionFactor) {
    // Filled in on local copies, so encode() still writes only what was configured. With
    // "short_mscale" 1.1, no "long_mscale" and "attention_factor" 1.2, the sides get 1.1 and 1.2.
    if (!shortMScale) shortMScale = ropeScaling->attentionFactor;
    if (!longMScale) longMScale = ropeScaling->attentionFactor;
  }
  return std::make_shared<SuScaledRoPE>(
      headDim(), ropeTheta, maxPositionEmbeddings, originalMaxPositionEmbeddings,
      ropeScaling ? ropeScaling->shortFactor.value_or(unit) : unit,
      ropeScaling ? ropeScaling->longFactor.value_or(unit) : unit, shortMScale, longMScale);
}

DecoderLayout PhiMoEConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  layout.qkvBias = true;
  layout.outputBias = true;
  layout.headBias = true;
  layout.rope = [configuration = *this] { return configuration.makeRope(); };
  slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

void PhiMoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkContextLengths(maxPositionEmbeddings, originalMaxPositionEmbeddings, context);
  if (ropeScaling && ropeScaling->attentionFactor) {
    checkRoPEAttentionFactor(*ropeScaling->attentionFactor, "LongRoPE");
  }
  layout().check(context);
  checkExpertRouting(numLocalExperts, numExpertsPerToken, intermediateSize, hiddenSize, context);
  // The sparse block is built for two experts and sparseMixerRoute() returns two columns, so
  // another count could not be honoured.
  if (numExpertsPerToken != 2) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": num_experts_per_tok must be 2, the experts sparsemixer routes to, got " +
        std::to_string(numExpertsPerToken));
  }
  // A negative value would put the pick itself, at distance 0, beyond the threshold and leave a
  // softmax over nothing but -infinity, which is NaN. An infinite one would exclude no expert.
  if (!(std::isfinite(routerJitterNoise) && routerJitterNoise >= 0)) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": router_jitter_noise must be finite and at least 0");
  }
}

// With logits [1.0, 0.99, 0.5] and noise 0.01 the threshold is 0.02. The first pick is expert 0:
// expert 1 lies 0.01 away and stays, expert 2 lies 0.5 away and drops out, so the weight is about
// 0.5025. The second pick is expert 1, alone in its softmax, with weight 1. The two weights are
// thus not normalized to sum to 1.
std::pair<mx::array, mx::array> sparseMixerRoute(const mx::array& logits, float routerJitterNoise) {
  const auto scores = mx::astype(logits, mx::float32);
  const auto magnitudes = mx::abs(scores);
  const auto threshold = mx::array(2.0f * routerJitterNoise);
  const auto excluded = mx::array(-std::numeric_limits<float>::infinity());
  auto pick = [&](const mx::array& candidates) {
    auto index = mx::argmax(candidates, -1, true);
    const auto top = mx::take_along_axis(candidates, index, -1);
    // Distances use the full scores, not the candidates. In the second round the first pick is
    // therefore not far, but its candidate is already -infinity and adds nothing to the softmax. A
    // largest logit of 0 gives 0 / 0 for the pick itself; NaN compares false, so the pick is kept.
    const auto far = mx::greater(mx::divide(top - scores, mx::maximum(magnitudes, top)), threshold);
    const auto weights = mx::softmax(mx::where(far, excluded, candidates), -1, true);
    return std::pair{index, mx::take_along_axis(weights, index, -1)};
  };
  const auto [first, firstWeight] = pick(scores);
  const auto experts = mx::arange(scores.shape(-1), mx::uint32);
  // The first pick is masked by index, not by value, so of two experts with equal logits the other
  // can still be chosen. The indices [E] broadcast against first [..., 1]. With a single expert
  // nothing but -infinity would be left.
  const auto [second, secondWeight] = pick(mx::where(mx::equal(experts, first), excluded, scores));
  return {mx::concatenate({first, second}, -1),
          mx::astype(mx::concatenate({firstWeight, secondWeight}, -1), logits.dtype())};
}

// The literal 2 is the number of experts per token, matching the two columns sparseMixerRoute()
// returns.
PhiMoESparseMixerBlock::PhiMoESparseMixerBlock(int hiddenSize, int expertHiddenSize, int numExperts,
                                               float routerJitterNoise)
    : SparseMoeBlock(hiddenSize, expertHiddenSize, numExperts, 2, SoftmaxRouting{}),
      routerJitterNoise(routerJitterNoise) {}

// Only the router's logits decide the experts: gate gives the scores, switchMLP runs the chosen
// experts on x, and their outputs are summed with the weights as they are, without renormalizing.
mx::array PhiMoESparseMixerBlock::operator()(const mx::array& x) {
  const auto [indices, weights] = sparseMixerRoute((*gate)(x), routerJitterNoise);
  return weightedExpertSum((*switchMLP)(x, indices), weights);
}

// "block_sparse_moe" is the name the expert tensors carry in the checkpoint, so it must agree with
// what sanitize() produces.
PhiMoEDecoderLayer::PhiMoEDecoderLayer(const PhiMoEConfiguration& configuration)
    : SparseMoeDecoderBlock(std::make_shared<DecoderAttention>(configuration.layout()),
                            std::make_shared<PhiMoESparseMixerBlock>(
                                configuration.hiddenSize, configuration.intermediateSize,
                                configuration.numLocalExperts, configuration.routerJitterNoise),
                            "block_sparse_moe"),
      inputNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.rmsNormEps)),
      postAttentionNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.rmsNormEps)) {
  registerModule("input_layernorm", inputNorm);
  registerModule("post_attention_layernorm", postAttentionNorm);
}

// Sequential residuals: the expert block normalizes and reads the sum that already includes
// attention, so the two steps cannot be swapped or run side by side.
mx::array PhiMoEDecoderLayer::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  const auto x = h + (*attention)((*inputNorm)(h), mask, cache);
  return x + (*mlp)((*postAttentionNorm)(x));
}

// Within the initializers configuration is the argument, as the member is set only after the base.
// The builder captures that argument by reference, so it must be called before the argument goes
// away.
PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<LongContextDecoderInner>(
              configuration.layout(),
              [&configuration](int) { return std::make_shared<PhiMoEDecoderLayer>(configuration); },
              std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.rmsNormEps),
              longContextSwitch(*configuration.makeRope()))),
      configuration(configuration) {}

// The base pass comes first, so stacking works on the names it leaves. The layer and expert counts
// come from the configuration, not from the tensors found.
Weights PhiMoEModel::sanitize(Weights weights) {
  return stackW123Experts(DenseDecoderModel::sanitize(std::move(weights)),
                          configuration.hiddenLayers, configuration.numLocalExperts);
}

}  // namespace VantrelLLM
