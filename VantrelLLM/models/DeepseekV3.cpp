/*
 * Turns DeepSeek V3 settings into a decoder stack and fits checkpoint tensors to it. The
 * configuration is translated into shared shapes (attentionShape, layout, routing) which both
 * checkConstructionLimits and the model constructor read, so the values checked are the values
 * built from. For each layer the constructor picks an expert or a dense MLP; in an expert layer
 * the gate returns indices and weights, which routedAndSharedExperts applies. The constructor does
 * not itself call checkConstructionLimits, so the limits are to be checked before it runs.
 * sanitize uses the same layer and expert counts to drop, fold and stack weights.
 */
#include "VantrelLLM/models/DeepseekV3.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <charconv>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/FP8Weights.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "nn/Activations.h"

namespace VantrelLLM {

const ConfigurationKeys<DeepseekV3Configuration>& DeepseekV3Configuration::keys() {
  using C = DeepseekV3Configuration;
  // Built on the first call and shared by later ones. decode and encode both go through this
  // table, so a key added here is read and written under the same name.
  static const auto k = ConfigurationKeys<C>()
                            .required("vocab_size", &C::vocabSize)
                            .required("hidden_size", &C::hiddenSize)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("moe_intermediate_size", &C::moeIntermediateSize)
                            .required("num_hidden_layers", &C::numHiddenLayers)
                            .required("num_attention_heads", &C::numAttentionHeads)
                            .required("num_key_value_heads", &C::numKeyValueHeads)
                            .optional("n_shared_experts", &C::nSharedExperts)
                            .optional("n_routed_experts", &C::nRoutedExperts)
                            .required("routed_scaling_factor", &C::routedScalingFactor)
                            .required("kv_lora_rank", &C::kvLoraRank)
                            .required("q_lora_rank", &C::qLoraRank)
                            .required("qk_rope_head_dim", &C::qkRopeHeadDim)
                            .required("v_head_dim", &C::vHeadDim)
                            .required("qk_nope_head_dim", &C::qkNopeHeadDim)
                            .required("norm_topk_prob", &C::normTopkProb)
                            .optional("n_group", &C::nGroup)
                            .optional("topk_group", &C::topkGroup)
                            .optional("num_experts_per_tok", &C::numExpertsPerTok)
                            .required("moe_layer_freq", &C::moeLayerFreq)
                            .required("first_k_dense_replace", &C::firstKDenseReplace)
                            .required("max_position_embeddings", &C::maxPositionEmbeddings)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .required("attention_bias", &C::attentionBias);
  return k;
}

DeepseekV3Configuration DeepseekV3Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void DeepseekV3Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

bool DeepseekV3Configuration::isMoELayer(int layer) const {
  return isLatentMoELayer(layer, nRoutedExperts.has_value(), firstKDenseReplace, moeLayerFreq);
}

GroupedRouting DeepseekV3Configuration::routing() const {
  // Absent options fall back to 1: one expert per token, and a single group that is kept, so no
  // expert is cleared by its group.
  GroupedRouting r;
  r.topK = numExpertsPerTok.value_or(1);
  r.groups = nGroup.value_or(1);
  r.keptGroups = topkGroup.value_or(1);
  r.groupScore = GroupScore::topTwoSum;
  r.renormalize = normTopkProb;
  // Tiny enough to vanish in a float32 sum of ordinary sigmoid scores, yet still non-zero in
  // float32.
  r.renormalizeEpsilon = 1e-20f;
  r.scalingFactor = routedScalingFactor;
  return r;
}

LatentAttentionShape DeepseekV3Configuration::attentionShape() const {
  LatentAttentionShape s;
  s.hiddenSize = hiddenSize;
  s.heads = numAttentionHeads;
  // A plain int assigned to an optional always engages it, even when 0, so the shape always asks
  // for the low-rank query path.
  s.qLoraRank = qLoraRank;
  s.qkNopeHeadDim = qkNopeHeadDim;
  s.qkRopeHeadDim = qkRopeHeadDim;
  s.vHeadDim = vHeadDim;
  s.kvLoraRank = kvLoraRank;
  s.attentionBias = attentionBias;
  // Independent of rms_norm_eps, which only reaches the layout; without this line the shape's
  // default of 1e-6 would apply.
  s.latentNormEps = 1e-5f;
  s.ropeTheta = ropeTheta;
  s.maxPositionEmbeddings = maxPositionEmbeddings;
  s.ropeScaling = ropeScaling;
  return s;
}

DecoderLayout DeepseekV3Configuration::layout() const {
  // Every query head keeps its own keys and values in the cache.
  return latentDecoderLayout(attentionShape(), numHiddenLayers, intermediateSize, vocabSize,
                             rmsNormEps, numKeyValueHeads, numAttentionHeads);
}

void DeepseekV3Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkLatentRoPEAndHeads(ropeScaling, numKeyValueHeads, context);
  // Tested ahead of the shape's own check so that the message names the configuration key and the
  // value found.
  if (qLoraRank < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": q_lora_rank must be at least 1, got " + std::to_string(qLoraRank));
  }
  attentionShape().check(context);
  layout().check(context);
  // The dereference below relies on usesLatentExperts being false without routed experts. When no
  // layer uses experts, their settings are not checked at all.
  if (usesLatentExperts(nRoutedExperts, numHiddenLayers, firstKDenseReplace, moeLayerFreq,
                        context)) {
    checkLatentExperts(*nRoutedExperts, routing(), moeIntermediateSize, nSharedExperts.value_or(0),
                       hiddenSize, context);
  }
}

mx::array clippedSilu(const mx::array& x) {
  // The bounds take x's dtype because float32 bounds would promote a half-precision input to
  // float32. An input of 250 comes out as 100; SiLU never falls below about -0.28, so in practice
  // only the upper bound acts.
  return mx::clip(nn::silu(x), mx::array(-100.0f, x.dtype()), mx::array(100.0f, x.dtype()));
}

// The zeros fix the shapes that loaded weights must have. Until weights are loaded each logit is 0
// and each score sigmoid(0) = 0.5.
DeepseekV3MoEGate::DeepseekV3MoEGate(int hiddenSize, int experts, GroupedRouting routing,
                                     bool normalizesOneExpert)
    : routing(routing),
      normalizesOneExpert(normalizesOneExpert),
      weight(mx::zeros({experts, hiddenSize})),
      eScoreCorrectionBias(mx::zeros({experts})) {
  registerParameter("weight", weight);
  registerParameter("e_score_correction_bias", eScoreCorrectionBias);
}

std::pair<mx::array, mx::array> DeepseekV3MoEGate::operator()(const mx::array& x) const {
  // x [..., H] times the transposed weight [H, E] gives one logit per expert. float32 keeps high
  // scores apart: in float16 sigmoid(9) and sigmoid(10) both round to 1 and would tie.
  const auto logits =
      mx::matmul(mx::astype(x, mx::float32), mx::transpose(mx::astype(weight, mx::float32)));
  // The bias only chooses: the weights are the chosen experts' unbiased scores.
  auto [indices, weights] = routeExperts(mx::sigmoid(logits), eScoreCorrectionBias, routing);
  // A single weight divided by its own sum is 1, so only the scaling factor remains. With a score
  // of 0.8 and a factor of 2.5 the weight is 2.5, where a gate built with normalizesOneExpert
  // false keeps 0.8 × 2.5 = 2.
  if (normalizesOneExpert && routing.renormalize && routing.topK == 1)
    weights = mx::full(weights.shape(), routing.scalingFactor, mx::float32);
  return {indices, weights};
}

DeepseekV3MoE::DeepseekV3MoE(int hiddenSize, int expertWidth, int experts, int sharedExperts,
                             GroupedRouting routing, bool normalizesOneExpert,
                             SwitchActivation activation)
    : router(
          std::make_shared<DeepseekV3MoEGate>(hiddenSize, experts, routing, normalizesOneExpert)),
      switchMLP(
          std::make_shared<SwitchGLU>(hiddenSize, expertWidth, experts, std::move(activation))) {
  registerModule("switch_mlp", switchMLP);
  registerModule("gate", router);
  // The shared experts form one MLP of their summed width: two of width 1407 make one of 2814.
  // With none the member stays null, and operator() passes that null on. The parameter hides the
  // member of the same name, hence this->.
  if (sharedExperts >= 1) {
    this->sharedExperts =
        std::make_shared<DecoderMLP>(hiddenSize, expertWidth * sharedExperts, false);
    registerModule("shared_experts", this->sharedExperts);
  }
}

mx::array DeepseekV3MoE::operator()(const mx::array& x) {
  const auto [indices, weights] = (*router)(x);
  return routedAndSharedExperts(x, *switchMLP, indices, weights, sharedExperts.get());
}

DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [layout = configuration.layout(), &configuration](int layer) {
                // configuration is captured by reference, so this callback may only run while the
                // caller's record is alive; the layout is its own copy.
                std::shared_ptr<DecoderMLP> mlp;
                if (configuration.isMoELayer(layer)) {
                  // With first_k_dense_replace 3 and moe_layer_freq 1, layers 0 to 2 are dense and
                  // experts start at layer 3. The true asks the gate to normalise a single chosen
                  // expert too.
                  mlp = std::make_shared<DeepseekV3MoE>(
                      layout.hiddenSize, configuration.moeIntermediateSize,
                      *configuration.nRoutedExperts, configuration.nSharedExperts.value_or(0),
                      configuration.routing(), true, clippedSilu);
                } else {
                  mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize,
                                                     false);
                }
                return std::make_shared<SparseMoeDecoderBlock>(
                    layout, std::make_shared<DeepseekV2Attention>(configuration.attentionShape()),
                    std::move(mlp), "mlp");
              })),
      configuration(configuration) {}

// "model.layers.61.mlp.gate.weight" gives 61. A key that ends right after the number also counts,
// since the search then stops at the end of the key.
std::optional<long long> checkpointLayerOf(const std::string& key) {
  constexpr std::string_view prefix = "model.layers.";
  if (!key.starts_with(prefix)) return std::nullopt;
  const char* begin = key.data() + prefix.size();
  const char* end = key.data() + key.size();
  const char* stop = std::find(begin, end, '.');
  long long layer = 0;
  const auto [at, error] = std::from_chars(begin, stop, layer);
  // Text without digits and numbers too large for long long set error; "6x" parses as 6 but stops
  // early, so the second test rejects it.
  if (error != std::errc() || at != stop) return std::nullopt;
  return layer;
}

bool namesLayerBeyond(const std::string& key, int layers) {
  const auto layer = checkpointLayerOf(key);
  // With 61 layers, indices 0 to 60 stay and 61 is beyond. Keys that name no layer, such as those
  // of the embeddings, give false and are therefore kept.
  return layer && *layer >= layers;
}

Weights DeepseekV3Model::sanitize(Weights weights) {
  // The extra layers go first, so that their FP8 weights are never converted.
  std::erase_if(weights, [layers = configuration.numHiddenLayers](const auto& entry) {
    return namesLayerBeyond(entry.first, layers);
  });
  // Folding comes before stacking, while each expert's weight is still a separate entry beside its
  // own scales.
  weights = foldFP8Weights(DenseDecoderModel::sanitize(std::move(weights)));
  return stackGatedMlpExperts(std::move(weights), configuration.numHiddenLayers,
                              configuration.nRoutedExperts.value_or(1));
}

}  // namespace VantrelLLM
