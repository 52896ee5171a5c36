/*
 * Builds a decoder whose first layers are dense and whose later ones route tokens to experts.
 * isExpertLayer() makes that choice for both the limit checks and the model constructor. In an
 * expert layer the gate scores each token and returns indices and weights, and the block combines
 * the chosen experts with the optional shared ones. sanitize() brings checkpoint tensors into the
 * stacked form that the block registers, so the names on both sides must agree.
 */
#include "VantrelLLM/models/GLM4MoE.h"

#include <mlx/mlx.h>

#include <utility>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/ExpertStacking.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

const ConfigurationKeys<GLM4MoEConfiguration>& GLM4MoEConfiguration::keys() {
  using C = GLM4MoEConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required("vocab_size", &C::vocabularySize)
                            .required("hidden_size", &C::hiddenSize)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("max_position_embeddings", &C::maxPositionEmbeddings)
                            .required("moe_intermediate_size", &C::moeIntermediateSize)
                            .required("norm_topk_prob", &C::normTopkProb)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("n_group", &C::nGroup)
                            .required("head_dim", &C::headDimensions)
                            .required("topk_group", &C::topkGroup)
                            .optional("n_shared_experts", &C::nSharedExperts)
                            .optional("n_routed_experts", &C::nRoutedExperts)
                            .required("routed_scaling_factor", &C::routedScalingFactor)
                            .required("num_experts_per_tok", &C::numExpertsPerTok)
                            .required("first_k_dense_replace", &C::firstKDenseReplace)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("num_key_value_heads", &C::kvHeads)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .required("use_qk_norm", &C::useQkNorm)
                            .required("tie_word_embeddings", &C::tieWordEmbeddings)
                            .required("attention_bias", &C::attentionBias)
                            .required("partial_rotary_factor", &C::partialRotaryFactor)
                            .defaulted("scoring_func", &C::scoringFunc)
                            .defaulted("topk_method", &C::topkMethod);
  return k;
}

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GLM4MoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int GLM4MoEConfiguration::headDim() const {
  // An explicit head_dim wins even if it differs from the quotient. Otherwise hidden size 4096
  // with 32 heads gives 128.
  return headDimensions >= 1 ? headDimensions
                             : headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
}

bool GLM4MoEConfiguration::isExpertLayer(int layer) const {
  // With first_k_dense_replace 3, layers 0 to 2 are dense and layer 3 is the first with experts.
  // Without an expert count each layer is dense, even when the threshold is 0. A true result
  // therefore guarantees that nRoutedExperts can be dereferenced, which the callers rely on.
  return nRoutedExperts.has_value() && layer >= firstKDenseReplace;
}

DecoderLayout GLM4MoEConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.qkNorm = useQkNorm;
  // The rotated dimensions are computed now, while the embedding is created when the closure is
  // called. The captures are copies, so the closure does not depend on this configuration staying
  // alive.
  layout.rope = [dims = partialRotaryDimensions(partialRotaryFactor, headDim()), base = ropeTheta,
                 scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, false, scaling, positions);
  };
  return layout;
}

GroupedRouting GLM4MoEConfiguration::routing() const {
  // Groups compete by the sum of their two best experts, not by their single best. With two groups
  // scoring {0.9, 0.1, 0.1} and {0.6, 0.5, 0.2}, the sums are 1.0 and 1.1, so with topk_group 1
  // the second group is kept although the best expert sits in the first.
  return {.topK = numExpertsPerTok,
          .groups = nGroup,
          .keptGroups = topkGroup,
          .groupScore = GroupScore::topTwoSum,
          .renormalize = normTopkProb,
          .scalingFactor = routedScalingFactor};
}

void GLM4MoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  // Checked ahead of layout(), which already converts the factor to a dimension count.
  checkPartialRotaryFactor(partialRotaryFactor, headDim(), context);
  layout().check(context);
  bool anyExperts = false;
  // Asks about the layers that will really be built. With 4 layers and first_k_dense_replace 4 no
  // expert block is created, so the routing fields are not checked. Past the return below,
  // nRoutedExperts is known to hold a value.
  for (int layer = 0; layer < hiddenLayers; ++layer) anyExperts |= isExpertLayer(layer);
  if (!anyExperts) return;
  if (topkMethod != "noaux_tc") {
    throw ModelFactoryError::invalidConfiguration(context + ": topk_method \"" + topkMethod +
                                                  "\" is not supported, only \"noaux_tc\"");
  }
  routing().check(*nRoutedExperts, context);
  checkExpertRouting(*nRoutedExperts, numExpertsPerTok, moeIntermediateSize, hiddenSize, context);
  // The block builds the shared experts as one MLP of the combined width, multiplied there as int.
  // The product is therefore tested in 64 bits first: 65536 times 40000 is 2621440000, beyond the
  // int range.
  if (nSharedExperts.value_or(0) > 0 &&
      !fitsMatrix(std::int64_t{moeIntermediateSize} * *nSharedExperts, hiddenSize)) {
    throw ModelFactoryError::invalidConfiguration(context + ": the shared experts are too large");
  }
}

// The zeros fix the shapes that loaded weights take. There is one row per expert, so multiplying
// by the transposed matrix yields one logit per expert.
GLM4MoEGate::GLM4MoEGate(int hiddenSize, int experts, GroupedRouting routing, bool sigmoidScores)
    : routing(std::move(routing)),
      sigmoidScores(sigmoidScores),
      weight(mx::zeros({experts, hiddenSize})),
      eScoreCorrectionBias(mx::zeros({experts})) {
  registerParameter("weight", weight);
  registerParameter("e_score_correction_bias", eScoreCorrectionBias);
}

std::pair<mx::array, mx::array> GLM4MoEGate::operator()(const mx::array& x) const {
  auto logits = mx::astype(mx::matmul(x, mx::transpose(weight)), mx::float32);
  // Sigmoid judges each expert on its own, while softmax makes the experts share a total of 1. For
  // two logits of 2, sigmoid gives about 0.88 each and softmax 0.5 each. The float32 cast above
  // keeps this step independent of the model's precision.
  auto scores = sigmoidScores ? mx::sigmoid(logits) : mx::softmax(logits, -1, true);
  return routeExperts(scores, eScoreCorrectionBias, routing);
}

GLM4MoEBlock::GLM4MoEBlock(int hiddenSize, int expertWidth, int experts, int sharedExperts,
                           GroupedRouting routing, bool sigmoidScores)
    : router(std::make_shared<GLM4MoEGate>(hiddenSize, experts, std::move(routing), sigmoidScores)),
      switchMLP(std::make_shared<SwitchGLU>(hiddenSize, expertWidth, experts)) {
  registerModule("gate", router);
  registerModule("switch_mlp", switchMLP);
  // The parameter hides the member of the same name, hence this-> below. Several shared experts
  // become one MLP: width 1408 with 2 experts gives 2816. With none, the member stays null and no
  // module is registered.
  if (sharedExperts > 0) {
    this->sharedExperts =
        std::make_shared<DecoderMLP>(hiddenSize, expertWidth * sharedExperts, false);
    registerModule("shared_experts", this->sharedExperts);
  }
}

mx::array GLM4MoEBlock::operator()(const mx::array& x) {
  const auto [indices, weights] = (*router)(x);
  // The shared-expert pointer is null when the block was built without them.
  return routedAndSharedExperts(x, *switchMLP, indices, weights, sharedExperts.get());
}

GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [layout = configuration.layout(), &configuration](int layer) {
                // This callback refers to the constructor's argument, since the configuration
                // member is not yet initialized while the base class is being built. It holds that
                // argument by reference, so it must not be kept beyond construction.
                std::shared_ptr<DecoderMLP> mlp;
                if (configuration.isExpertLayer(layer)) {
                  // The scoring name is compared exactly: a spelling other than "sigmoid" selects
                  // softmax.
                  mlp = std::make_shared<GLM4MoEBlock>(
                      configuration.hiddenSize, configuration.moeIntermediateSize,
                      *configuration.nRoutedExperts, configuration.nSharedExperts.value_or(0),
                      configuration.routing(), configuration.scoringFunc == "sigmoid");
                } else {
                  mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize,
                                                     false);
                }
                // The name "mlp" is also the prefix that sanitize() passes for stacking, so the
                // two must change together.
                return std::make_shared<SparseMoeDecoderBlock>(
                    layout, std::make_shared<DecoderAttention>(layout), std::move(mlp), "mlp");
              })),
      configuration(configuration) {}

Weights GLM4MoEModel::sanitize(Weights weights) {
  weights = DenseDecoderModel::sanitize(std::move(weights));
  if (configuration.nRoutedExperts) {
    // Each pair has the same name on both sides, so the projections keep their names when stacked.
    weights = stackSparseMoeExperts(
        std::move(weights), configuration.hiddenLayers, "mlp", *configuration.nRoutedExperts,
        {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
  }
  // Layers count from 0, so this index is one past the last layer built. The closing dot matters:
  // with 4 layers, "model.layers.4" alone would also match "model.layers.40.".
  const auto extraLayer = "model.layers." + std::to_string(configuration.hiddenLayers) + ".";
  std::erase_if(weights, [&](const auto& entry) { return entry.first.starts_with(extraLayer); });
  return weights;
}

std::optional<ToolCallFormat> GLM4MoEModel::toolCallFormat() const {
  return ToolCallFormat::glm4;
}

}  // namespace VantrelLLM
