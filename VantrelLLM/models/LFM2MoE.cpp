/*
 * Builds a decoder that mixes attention and convolution layers with dense or expert feed-forward
 * blocks, from a decoded configuration to loadable weights. decode settles the rotary base first,
 * since layout() reads only the resolved value. The layer builder then takes its sizes from that
 * layout and its layer kinds from fullAttnIdxs(), the same list the limit check validates. At run
 * time each expert block routes a token to its experts and sums their outputs by weight. The names
 * registered by the modules must match the keys sanitize produces, so change both together.
 */
#include "VantrelLLM/models/LFM2MoE.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/ExpertStacking.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

const ConfigurationKeys<LFM2MoEConfiguration>& LFM2MoEConfiguration::keys() {
  using C = LFM2MoEConfiguration;
  // Built once on first use and shared by decode and encode, so a key added here is both read and
  // written.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required(llamaKeys::vocabSize, &C::vocabularySize)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .required("moe_intermediate_size", &C::moeIntermediateSize)
                            .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .required("num_experts", &C::numExperts)
                            .required("num_experts_per_tok", &C::numExpertsPerToken)
                            .required("norm_topk_prob", &C::normTopkProb)
                            .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required("use_expert_bias", &C::useExpertBias)
                            .required("num_dense_layers", &C::numDenseLayers)
                            .required("norm_eps", &C::normEps)
                            .required("conv_bias", &C::convBias)
                            .required("conv_L_cache", &C::convLCache)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted("routed_scaling_factor", &C::routedScalingFactor)
                            .optional("rope_parameters", &C::ropeParameters)
                            .optional("full_attn_idxs", &C::fullAttnIdxsKey)
                            .optional("layer_types", &C::layerTypes);
  return k;
}

LFM2MoEConfiguration LFM2MoEConfiguration::decode(const json::Decoder& decoder) {
  auto record = keys().decode(decoder.container());
  // Folding the nested base into ropeTheta here means an encoded record carries the resolved value
  // at top level too, and decoding it again gives the same base.
  record.ropeTheta = lfm2RopeBase(record.ropeParameters, record.ropeTheta);
  return record;
}

void LFM2MoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

std::vector<int> LFM2MoEConfiguration::fullAttnIdxs() const {
  return lfm2AttentionIndices(fullAttnIdxsKey, layerTypes);
}

DecoderLayout LFM2MoEConfiguration::layout() const {
  DecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  // The dense width is checked only where a layer is dense.
  layout.intermediateSize = numDenseLayers > 0 ? intermediateSize : 1;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDim = headDimensions();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = normEps;
  // The head is always tied, which agrees with sanitize dropping the "lm_head" weights
  // unconditionally.
  layout.tieWordEmbeddings = true;
  // The factory captures its two numbers by value, so it stays valid after this configuration is
  // gone.
  layout.rope = [dims = headDimensions(), base = ropeTheta] {
    return std::make_shared<nn::RoPE>(dims, false, base, 1.0f);
  };
  return layout;
}

void LFM2MoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  checkLFM2Layers(fullAttnIdxs(), hiddenLayers, convLCache, context);
  // in_proj maps H to 3H and the depthwise kernel holds H rows of K taps. The product is taken in
  // 64 bits because 3H can overflow an int: H = 800,000,000 gives 2,400,000,000.
  if (!fitsMatrix(std::int64_t{3} * hiddenSize, hiddenSize) || !fitsMatrix(hiddenSize, convLCache))
    throw ModelFactoryError::invalidConfiguration(context +
                                                  ": the convolution projections are too large");
  // Expert settings matter only if at least one layer is sparse; with num_dense_layers equal to or
  // above the layer count they go unchecked.
  if (numDenseLayers < hiddenLayers)
    checkExpertRouting(numExperts, numExpertsPerToken, moeIntermediateSize, hiddenSize, context);
}

Lfm2MoeSparseMoeBlock::Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& c)
    : numExperts(c.numExperts),
      topK(c.numExpertsPerToken),
      normTopKProb(c.normTopkProb),
      routedScalingFactor(c.routedScalingFactor),
      gate(std::make_shared<nn::Linear>(c.hiddenSize, c.numExperts, false)),
      switchMLP(std::make_shared<SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts)) {
  registerModule("gate", gate);
  registerModule("switch_mlp", switchMLP);
  // Without the flag expertBias stays empty and no such parameter is registered. With it, the
  // zeros leave the selection equal to the plain scores until weights are loaded.
  if (c.useExpertBias) {
    expertBias = mx::zeros({c.numExperts}, mx::float32);
    registerParameter("expert_bias", expertBias);
  }
}

std::pair<mx::array, mx::array> Lfm2MoeSparseMoeBlock::route(const mx::array& x) const {
  const auto scores = mx::sigmoid(mx::astype((*gate)(x), mx::float32));
  // The bias only chooses the experts; their weights are the unbiased scores.
  const auto selection =
      expertBias ? mx::add(scores, mx::astype(*expertBias, mx::float32)) : scores;
  mx::Shape start(scores.ndim(), 0), stop = scores.shape();
  stop.back() = topK;
  // Negating puts the k largest selections in the first k places, in no particular order, which is
  // enough for a sum. topK must lie between 1 and the expert count for the partition index to be
  // valid.
  auto indices = mx::stop_gradient(
      mx::slice(mx::argpartition(mx::negative(selection), topK - 1, -1), start, stop));
  auto weights = mx::take_along_axis(scores, indices, -1);
  // The small term keeps the divisor above zero when every chosen score has underflowed to 0.
  if (normTopKProb)
    weights = mx::divide(weights, mx::add(mx::sum(weights, -1, true), mx::array(1e-6f)));
  weights = mx::multiply(weights, mx::array(routedScalingFactor));
  return {indices, weights};
}

mx::array Lfm2MoeSparseMoeBlock::operator()(const mx::array& x) {
  const auto [indices, weights] = route(x);
  // Routing runs in float32; casting the weights back keeps them from promoting a half-precision
  // activation.
  return weightedExpertSum((*switchMLP)(x, indices), mx::astype(weights, x.dtype()));
}

namespace {

// The operator and the feed-forward kind are chosen independently. With four layers, attention at
// 1 and 3 and two dense layers: 0 is convolution and dense, 1 attention and dense, 2 convolution
// and sparse, 3 attention and sparse.
std::vector<std::shared_ptr<LFM2DecoderLayer>> lfm2MoELayers(const LFM2MoEConfiguration& c) {
  const auto layout = c.layout();
  const auto attentionIndices = c.fullAttnIdxs();
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  for (int i = 0; i < c.hiddenLayers; ++i) {
    std::shared_ptr<LFM2Attention> attention;
    std::shared_ptr<LFM2ShortConv> conv;
    // Exactly one of the two pointers is set, which isAttentionLayer() relies on. Order and
    // duplicates in the index list make no difference.
    if (std::find(attentionIndices.begin(), attentionIndices.end(), i) != attentionIndices.end()) {
      attention = std::make_shared<LFM2Attention>(layout);
    } else {
      conv = std::make_shared<LFM2ShortConv>(c.hiddenSize, c.convLCache, c.convBias);
    }
    std::shared_ptr<nn::UnaryLayer> feedForward;
    if (c.usesDenseFeedForward(i)) {
      feedForward = std::make_shared<DecoderMLP>(c.hiddenSize, c.intermediateSize, false);
    } else {
      feedForward = std::make_shared<Lfm2MoeSparseMoeBlock>(c);
    }
    layers.push_back(std::make_shared<LFM2DecoderLayer>(
        std::move(attention), std::move(conv), std::move(feedForward), c.hiddenSize, c.normEps));
  }
  return layers;
}

}  // namespace

LFM2MoEModel::LFM2MoEModel(const LFM2MoEConfiguration& configuration)
    : LFM2FamilyModel(std::make_shared<LFM2ModelInner>(
                          configuration.vocabularySize, configuration.hiddenSize,
                          configuration.normEps, lfm2MoELayers(configuration), true),
                      configuration.kvHeads),
      configuration(configuration) {}

// Renaming must come before stacking, because the stacking step looks for experts under their new
// names: "experts.0.w1.weight" is found only as "experts.0.gate_proj.weight". The renames also
// cover the dense layers, whose block uses the same three names.
Weights LFM2MoEModel::sanitize(Weights weights) {
  static const std::pair<std::string, std::string> kRenames[] = {
      {"w1.weight", "gate_proj.weight"},
      {"w2.weight", "down_proj.weight"},
      {"w3.weight", "up_proj.weight"},
  };
  Weights renamed;
  for (auto& [key, value] : transposingShortConvWeights(filterLMHeadWeights(weights, true))) {
    std::string name = key;
    for (const auto& [from, to] : kRenames) {
      // The search resumes after the inserted text, so a replacement is never scanned again.
      for (auto at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size()))
        name.replace(at, from.size(), to);
    }
    renamed.insert_or_assign(std::move(name), std::move(value));
  }
  for (int j = 0; j < configuration.hiddenLayers; ++j) {
    const auto prefix = "model.layers." + std::to_string(j) + ".feed_forward";
    // Expert 0's gate weight stands for the whole layer: dense layers and layers whose experts are
    // already stacked lack it and pass through unchanged.
    if (!renamed.contains(prefix + ".experts.0.gate_proj.weight")) continue;
    stackExpertTensors(
        renamed, prefix + ".experts", prefix + ".switch_mlp", configuration.numExperts,
        {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}},
        kExpertWeightSuffix);
  }
  return renamed;
}

}  // namespace VantrelLLM
