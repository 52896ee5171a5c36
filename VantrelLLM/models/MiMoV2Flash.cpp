/*
 * Builds a decoder whose layers differ in attention kind and in feed-forward kind, each picked by
 * its own per-layer list. The limit check and the constructors both take their shapes from
 * layout() and their expert choice from routing(). checkConstructionLimits must have passed before
 * a model is built, because the layer builder dereferences the routed expert count and indexes
 * both lists. Loading goes through sanitize, which filters, validates, converts and stacks the
 * tensors in that order.
 */
#include "VantrelLLM/models/MiMoV2Flash.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/ExpertStacking.h"
#include "VantrelCommon/model/FP8Weights.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

namespace {

constexpr std::string_view kScaleSuffix = "_scale_inv";

std::string describeShape(const mx::array& a) {
  std::string text = "[";
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
    text += (i ? ", " : "") + std::to_string(a.shape(i));
  return text + "]";
}

// Cuts out each occurrence of the suffix, wherever it stands: "a.weight_scale_inv" becomes
// "a.weight". The search restarts after each cut and ends because the key gets shorter every time.
std::string weightKeyOf(std::string key) {
  for (auto at = key.find(kScaleSuffix); at != std::string::npos; at = key.find(kScaleSuffix))
    key.erase(at, kScaleSuffix.size());
  return key;
}

// Only block scales are served here: both tensors matrices, the grid covering the weight.
void checkBlockScales(const Weights& weights) {
  for (const auto& [key, scale] : weights) {
    if (key.find("weight_scale_inv") == std::string::npos) continue;
    const auto weightKey = weightKeyOf(key);
    const auto found = weights.find(weightKey);
    if (found == weights.end()) continue;
    const auto& weight = found->second;
    const bool matrices = weight.ndim() == 2 && scale.ndim() == 2;
    // The products are widened to 64 bits before comparing, so a large grid cannot overflow int.
    // With blocks of 128, a [3, 2] grid reaches 384 × 256 and covers a [300, 256] weight, while
    // [2, 2] stops at 256 rows and is refused. A grid larger than needed passes.
    if (matrices &&
        std::int64_t{VantrelCommon::kFP8ScaleBlock} * scale.shape(0) >= weight.shape(0) &&
        std::int64_t{VantrelCommon::kFP8ScaleBlock} * scale.shape(1) >= weight.shape(1)) {
      continue;
    }
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, weightKey,
                          "The block scales " + describeShape(scale) + " of " + weightKey +
                              (matrices ? " do not cover the weight "
                                        : " and the weight must both be matrices, the weight is ") +
                              describeShape(weight));
  }
}

}  // namespace

const ConfigurationKeys<MiMoV2FlashConfiguration>& MiMoV2FlashConfiguration::keys() {
  using C = MiMoV2FlashConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required("num_experts_per_tok", &C::numExpertsPerTok)
                            .required("hybrid_layer_pattern", &C::hybridLayerPattern)
                            .required("moe_layer_freq", &C::moeLayerFreq)
                            .required("add_swa_attention_sink_bias", &C::addSwaAttentionSinkBias)
                            .required("add_full_attention_sink_bias", &C::addFullAttentionSinkBias)
                            .required("sliding_window_size", &C::slidingWindowSize)
                            .required("vocab_size", &C::vocabularySize)
                            .required("hidden_size", &C::hiddenSize)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("moe_intermediate_size", &C::moeIntermediateSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("num_key_value_heads", &C::kvHeads)
                            .optional("n_shared_experts", &C::nSharedExperts)
                            .optional("n_routed_experts", &C::nRoutedExperts)
                            .optional("routed_scaling_factor", &C::routedScalingFactor)
                            .required("topk_method", &C::topkMethod)
                            .required("scoring_func", &C::scoringFunc)
                            .required("norm_topk_prob", &C::normTopkProb)
                            .required("n_group", &C::nGroup)
                            .required("topk_group", &C::topkGroup)
                            .required("max_position_embeddings", &C::maxPositionEmbeddings)
                            .required("layernorm_epsilon", &C::layernormEpsilon)
                            .required("rope_theta", &C::ropeTheta)
                            .required("swa_rope_theta", &C::swaRopeTheta)
                            .required("swa_num_attention_heads", &C::swaAttentionHeads)
                            .required("swa_num_key_value_heads", &C::swaKvHeads)
                            .required("head_dim", &C::headDim)
                            .required("v_head_dim", &C::vHeadDim)
                            .required("swa_head_dim", &C::swaHeadDim)
                            .required("swa_v_head_dim", &C::swaVHeadDim)
                            .required("partial_rotary_factor", &C::partialRotaryFactor)
                            .defaulted("attention_value_scale", &C::attentionValueScale);
  return k;
}

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const json::Decoder& decoder) {
  const auto container = decoder.container();
  auto configuration = keys().decode(container);
  constexpr std::string_view valueScale = "attention_value_scale";
  // Runs after the table has filled the fields, so it has the last word on an explicit null.
  // Testing for the key first lets an absent one keep its default.
  if (container.contains(valueScale) && container.decodeNil(valueScale))
    configuration.attentionValueScale = 1.0f;
  return configuration;
}

void MiMoV2FlashConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

bool MiMoV2FlashConfiguration::isSlidingLayer(int layer) const {
  // at() throws for a layer beyond the list; a negative layer turns into a huge index and throws
  // too. Any entry other than 1 means full attention.
  return hybridLayerPattern.at(static_cast<std::size_t>(layer)) == 1;
}

bool MiMoV2FlashConfiguration::isExpertLayer(int layer) const {
  return moeLayerFreq.at(static_cast<std::size_t>(layer)) == 1;
}

DecoderLayout MiMoV2FlashConfiguration::layout(bool sliding) const {
  auto layout = recordLayout(*this, sliding ? swaHeadDim : headDim, layernormEpsilon);
  if (sliding) {
    layout.attentionHeads = swaAttentionHeads;
    layout.kvHeads = swaKvHeads;
  }
  // The rotary size depends on the head size already in the layout, so this must follow
  // recordLayout. The closure copies both numbers and does not refer back to the configuration.
  layout.rope = [dims = partialRotaryDimensions(partialRotaryFactor, layout.headDim),
                 base = sliding ? swaRopeTheta : ropeTheta] {
    return initializeRope(dims, base, false, std::nullopt, 0);
  };
  if (!sliding) {
    // The query and sliding_window_size earlier positions; checkConstructionLimits keeps the
    // sum within int.
    layout.slidingWindow = slidingWindowSize + 1;
    // Takes no more flags than there are layers, and a negative count is taken as zero. The
    // pattern 1, 1, 0, 1, 1, 0 with four layers gives true, true, false, true.
    const auto n = std::min<std::size_t>(hybridLayerPattern.size(),
                                         static_cast<std::size_t>(std::max(hiddenLayers, 0)));
    for (std::size_t i = 0; i < n; ++i) layout.slidingLayers.push_back(hybridLayerPattern[i] == 1);
  }
  return layout;
}

GroupedRouting MiMoV2FlashConfiguration::routing() const {
  // The limit check and the expert blocks both get their values here, so a change reaches both. An
  // absent scaling factor becomes 1.
  return {.topK = numExpertsPerTok,
          .groups = nGroup,
          .keptGroups = topkGroup,
          .groupScore = GroupScore::topTwoSum,
          .renormalize = normTopkProb,
          .renormalizeEpsilon = 1e-20f,
          .scalingFactor = routedScalingFactor.value_or(1.0f)};
}

void MiMoV2FlashConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // Must come before any call to layout(), which adds 1 to the window: the largest int would
  // overflow there.
  if (slidingWindowSize < 0 || slidingWindowSize == std::numeric_limits<int>::max()) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": sliding_window_size must be at least 0 and below " +
        std::to_string(std::numeric_limits<int>::max()) + ", got " +
        std::to_string(slidingWindowSize));
  }
  if (!std::isfinite(attentionValueScale)) {
    throw ModelFactoryError::invalidConfiguration(context +
                                                  ": attention_value_scale must be finite");
  }
  const auto layers = static_cast<std::size_t>(std::max(hiddenLayers, 0));
  for (const auto& [name, list] : {std::pair{"hybrid_layer_pattern", &hybridLayerPattern},
                                   {"moe_layer_freq", &moeLayerFreq}}) {
    if (list->size() < layers) {
      throw ModelFactoryError::invalidConfiguration(context + ": " + name + " has " +
                                                    std::to_string(list->size()) + " entries for " +
                                                    std::to_string(hiddenLayers) + " layers");
    }
  }
  // Both kinds are checked even when the pattern uses just one of them, so unused settings must be
  // valid as well.
  for (const bool sliding : {false, true}) {
    const auto kind = layout(sliding);
    kind.check(context);
    checkPartialRotaryFactor(partialRotaryFactor, kind.headDim, context);
    const int dv = sliding ? swaVHeadDim : vHeadDim;
    // The two products are the widths of the output projection's input and of the value
    // projection: 64 heads of size 128 give 8192. They are computed in 64 bits so that the size
    // test sees the true number.
    if (dv < 1 || !fitsMatrix(std::int64_t{kind.attentionHeads} * dv, hiddenSize) ||
        !fitsMatrix(std::int64_t{kind.kvHeads} * dv, hiddenSize)) {
      throw ModelFactoryError::invalidConfiguration(
          context + ": " + (sliding ? "swa_v_head_dim" : "v_head_dim") +
          " must be at least 1 and the value projections addressable, got " + std::to_string(dv));
    }
  }
  bool anyExperts = false;
  for (std::size_t layer = 0; layer < layers; ++layer) anyExperts |= moeLayerFreq[layer] == 1;
  // A model with dense layers only stops here and may omit the routed expert count or name another
  // topk_method.
  if (!anyExperts) return;
  if (!nRoutedExperts) {
    throw ModelFactoryError::invalidConfiguration("MiMoV2FlashMoE requires nRoutedExperts.");
  }
  if (topkMethod != "noaux_tc") {
    throw ModelFactoryError::invalidConfiguration(context + ": topk_method \"" + topkMethod +
                                                  "\" is not supported, only \"noaux_tc\"");
  }
  routing().check(*nRoutedExperts, context);
  checkExpertRouting(*nRoutedExperts, numExpertsPerTok, moeIntermediateSize, hiddenSize, context);
  // The shared experts are sized as one matrix: three of width 2048 count as 6144. An absent count
  // is taken as 0 and is not dereferenced.
  if (nSharedExperts.value_or(0) > 0 &&
      !fitsMatrix(std::int64_t{moeIntermediateSize} * *nSharedExperts, hiddenSize)) {
    throw ModelFactoryError::invalidConfiguration(context + ": the shared experts are too large");
  }
}

MiMoV2FlashAttention::MiMoV2FlashAttention(const MiMoV2FlashConfiguration& c, bool sliding)
    : isSlidingWindow(sliding),
      hasSinks(sliding ? c.addSwaAttentionSinkBias : c.addFullAttentionSinkBias),
      vHeadDim(sliding ? c.swaVHeadDim : c.vHeadDim),
      valueScale(c.attentionValueScale),
      attentionSinkBias(mx::ones({sliding ? c.swaAttentionHeads : c.attentionHeads})) {
  // Must precede the projections, whose widths use the heads, kvHeads and headDim taken from this
  // kind's layout. With 64 heads, a headDim of 192 and a vHeadDim of 128, q_proj gives 12288
  // channels and o_proj reads 8192.
  takeShape(c.layout(sliding));
  wq = std::make_shared<nn::Linear>(c.hiddenSize, heads * headDim, false);
  wk = std::make_shared<nn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  wv = std::make_shared<nn::Linear>(c.hiddenSize, kvHeads * vHeadDim, false);
  wo = std::make_shared<nn::Linear>(heads * vHeadDim, c.hiddenSize, false);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  // Registered even when the layer has no sinks, which is why updateMissing has to excuse its
  // absence.
  registerParameter("attention_sink_bias", attentionSinkBias);
}

mx::array MiMoV2FlashAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Turns [B, L, n·size] into [B, n, L, size]. The −1 lets the same step split keys of size
  // headDim and values of size vHeadDim.
  auto heads_ = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, -1}), {0, 2, 1, 3});
  };
  // Queries and keys are rotated against the same cache state, before the attention call receives
  // the cache; values get no rotation.
  auto q = applyRotaryPosition(*rope, heads_((*wq)(x), heads), cache);
  auto k = applyRotaryPosition(*rope, heads_((*wk)(x), kvHeads), cache);
  auto v = heads_((*wv)(x), kvHeads);
  // Scaled before the cache takes them, as the reference does.
  if (valueScale != 1.0f) v = v * mx::array(valueScale, v.dtype());
  // One call on every cache kind, so the sinks also apply over quantized caches.
  std::optional<mx::array> sinks;
  // The stored logits are float32 and would widen half-precision arithmetic, so they take the
  // query's type. An empty optional means no sinks.
  if (hasSinks) sinks = mx::astype(attentionSinkBias, q.dtype());
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask, sinks);
  // Heads go back behind the positions before they are joined, giving the heads × vHeadDim
  // channels that o_proj expects.
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

void MiMoV2FlashAttention::updateMissing(const std::string& parameter, nn::Verify verify,
                                         const nn::KeyPath& path, const nn::KeyPath& modulePath) {
  // Returning early leaves the initial ones in place; every other missing parameter, and this one
  // on a layer with sinks, gets the base class's handling.
  if (parameter == "attention_sink_bias" && !hasSinks) return;
  DecoderAttention::updateMissing(parameter, verify, path, modulePath);
}

// While the base is built, the name configuration means the parameter, since the member is set
// afterwards. The layer callback captures it by reference and may run only while that object
// lives.
MiMoV2FlashModel::MiMoV2FlashModel(const MiMoV2FlashConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [&configuration](int layer) {
                const bool sliding = configuration.isSlidingLayer(layer);
                std::shared_ptr<DecoderMLP> mlp;
                // Expert layers are picked from a separate list, so they can fall on either
                // attention kind.
                if (configuration.isExpertLayer(layer)) {
                  mlp = std::make_shared<MiMoV2FlashMoE>(
                      configuration.hiddenSize, configuration.moeIntermediateSize,
                      *configuration.nRoutedExperts, configuration.nSharedExperts.value_or(0),
                      configuration.routing(), true);
                } else {
                  mlp = std::make_shared<DecoderMLP>(configuration.hiddenSize,
                                                     configuration.intermediateSize, false);
                }
                // The name "mlp" must match the one sanitize passes for stacking, or the stacked
                // expert weights would not find their module.
                return std::make_shared<SparseMoeDecoderBlock>(
                    configuration.layout(sliding),
                    std::make_shared<MiMoV2FlashAttention>(configuration, sliding), std::move(mlp),
                    "mlp");
              })),
      configuration(configuration) {}

int MiMoV2FlashModel::swaIdx() const {
  const auto& p = configuration.hybridLayerPattern;
  const auto at = std::find(p.begin(), p.end(), 1);
  // The result 0 also stands for a pattern without sliding layers: 0, 0, 1 gives 2, and 0, 0, 0
  // gives 0.
  return at == p.end() ? 0 : static_cast<int>(at - p.begin());
}

int MiMoV2FlashModel::gaIdx() const {
  const auto& p = configuration.hybridLayerPattern;
  const auto at = std::find(p.begin(), p.end(), 0);
  return at == p.end() ? 0 : static_cast<int>(at - p.begin());
}

Weights MiMoV2FlashModel::sanitize(Weights weights) {
  // The next-token prediction layers go first, so that their FP8 weights are never converted.
  std::erase_if(weights, [](const auto& entry) { return entry.first.starts_with("model.mtp"); });
  // Checked while scales and weights are still separate entries, before folding combines them.
  checkBlockScales(weights);
  weights = foldFP8Weights(DenseDecoderModel::sanitize(std::move(weights)));
  // Stacking comes after folding, so each expert's weight has already been combined with its own
  // scales. The count falls back to 1 when the configuration has no routed experts.
  return stackSparseMoeExperts(
      std::move(weights), configuration.hiddenLayers, "mlp",
      configuration.nRoutedExperts.value_or(1),
      {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
}

}  // namespace VantrelLLM
