/*
 * Builds a decoder with latent attention and, in chosen layers, a mixture of experts. The
 * configuration is reduced to a LatentAttentionShape and a GroupedRouting, which the checks, the
 * layout and the modules share, so sizes are tested on the same values that construction uses. In
 * attention, keys and values are expanded from one narrow projection, and a separate small part of
 * queries and keys carries the rotary position. In an expert layer the gate picks experts and
 * weights, and the routed outputs are joined with those of the shared experts. Several helpers
 * take plain values instead of the configuration, so they do not depend on its type.
 */
#include "VantrelLLM/models/DeepseekV2.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

namespace {

// The problem text is built by the caller before the test, even when the condition holds, so its
// arguments must be valid to evaluate in either case.
void require(bool condition, const std::string& context, const std::string& problem) {
  if (!condition) throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
}

// For example, a kv_lora_rank of 0 gives "kv_lora_rank must be at least 1, got 0".
std::string atLeast(const char* key, int minimum, int value) {
  return std::string(key) + " must be at least " + std::to_string(minimum) + ", got " +
         std::to_string(value);
}

}  // namespace

const ConfigurationKeys<DeepseekV2Configuration>& DeepseekV2Configuration::keys() {
  using C = DeepseekV2Configuration;
  // Optional entries stay empty when absent, and that carries meaning: no n_routed_experts makes
  // the layers dense, and no q_lora_rank selects a single query projection.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("vocab_size", &C::vocabSize)
                            .defaulted("hidden_size", &C::hiddenSize)
                            .defaulted("intermediate_size", &C::intermediateSize)
                            .defaulted("moe_intermediate_size", &C::moeIntermediateSize)
                            .defaulted("num_hidden_layers", &C::numHiddenLayers)
                            .defaulted("num_attention_heads", &C::numAttentionHeads)
                            .defaulted("num_key_value_heads", &C::numKeyValueHeads)
                            .optional("n_shared_experts", &C::nSharedExperts)
                            .optional("n_routed_experts", &C::nRoutedExperts)
                            .defaulted("routed_scaling_factor", &C::routedScalingFactor)
                            .defaulted("kv_lora_rank", &C::kvLoraRank)
                            .optional("q_lora_rank", &C::qLoraRank)
                            .defaulted("qk_rope_head_dim", &C::qkRopeHeadDim)
                            .defaulted("v_head_dim", &C::vHeadDim)
                            .defaulted("qk_nope_head_dim", &C::qkNopeHeadDim)
                            .defaulted("topk_method", &C::topkMethod)
                            .optional("n_group", &C::nGroup)
                            .optional("topk_group", &C::topkGroup)
                            .optional("num_experts_per_tok", &C::numExpertsPerTok)
                            .defaulted("moe_layer_freq", &C::moeLayerFreq)
                            .defaulted("first_k_dense_replace", &C::firstKDenseReplace)
                            .defaulted("max_position_embeddings", &C::maxPositionEmbeddings)
                            .defaulted("rms_norm_eps", &C::rmsNormEps)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .defaulted("attention_bias", &C::attentionBias);
  return k;
}

DeepseekV2Configuration DeepseekV2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void DeepseekV2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// The frequency is counted from layer 0, not from the first layer allowed to have experts. With
// firstKDenseReplace 1 and moeLayerFreq 2, layers 0, 1 and 3 are dense and layers 2 and 4 have
// experts. The test for a positive frequency must stay ahead of the remainder, which would
// otherwise divide by zero.
bool isLatentMoELayer(int layer, bool hasExperts, int firstKDenseReplace, int moeLayerFreq) {
  return hasExperts && layer >= firstKDenseReplace && moeLayerFreq > 0 && layer % moeLayerFreq == 0;
}

void checkLatentExperts(int experts, const GroupedRouting& routing, int expertWidth,
                        int sharedExperts, int hiddenSize, const std::string& context) {
  require(experts >= 1, context, atLeast("n_routed_experts", 1, experts));
  routing.check(experts, context);
  require(expertWidth >= 1, context, atLeast("moe_intermediate_size", 1, expertWidth));
  require(sharedExperts >= 0, context, atLeast("n_shared_experts", 0, sharedExperts));
  // The counts are widened to 64 bits before multiplying, so an oversized product is seen as such
  // instead of wrapping. Shared experts are measured as one layer of their combined width, which
  // is how DeepseekV2MoE builds them.
  require(fitsMatrix(std::int64_t{experts} * expertWidth, hiddenSize) &&
              fitsMatrix(std::int64_t{sharedExperts} * expertWidth, hiddenSize),
          context, "the expert layers are too large");
}

void checkLatentRoPEAndHeads(const std::optional<StringOrNumberMap>& ropeScaling, int kvHeads,
                             const std::string& context) {
  validateRoPEConfiguration(ropeScaling, context + ".rope_scaling");
  checkRopeScalingFactor(ropeScaling, context);
  require(kvHeads >= 1, context, atLeast("num_key_value_heads", 1, kvHeads));
}

// Tells whether at least one layer will have experts, so that expert settings are checked just
// when they matter. With 2 layers and firstKDenseReplace 4 the answer is false. The frequency must
// be valid as soon as n_routed_experts is present, even if the loop then finds no such layer.
bool usesLatentExperts(const std::optional<int>& routedExperts, int layers, int firstKDenseReplace,
                       int moeLayerFreq, const std::string& context) {
  if (!routedExperts) return false;
  require(moeLayerFreq >= 1, context, atLeast("moe_layer_freq", 1, moeLayerFreq));
  for (int layer = 0; layer < layers; ++layer) {
    if (isLatentMoELayer(layer, true, firstKDenseReplace, moeLayerFreq)) return true;
  }
  return false;
}

// Two head counts are kept apart: cacheHeads goes into the layout's kvHeads, while kvHeads, the
// configured number, fills the per-layer list. The layout's headDim is the rotary part of a head,
// not its full width.
DecoderLayout latentDecoderLayout(const LatentAttentionShape& shape, int layers,
                                  int intermediateSize, int vocabularySize, float rmsNormEps,
                                  int kvHeads, int cacheHeads) {
  DecoderLayout layout;
  layout.hiddenSize = shape.hiddenSize;
  layout.hiddenLayers = layers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = shape.heads;
  layout.kvHeads = cacheHeads;
  layout.headDim = shape.qkRopeHeadDim;
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  // The layer count may not have been checked yet, since checkConstructionLimits builds the layout
  // first and tests it afterwards. Clamping keeps a negative or huge count from becoming a huge
  // allocation: -5 gives an empty list.
  layout.layerKVHeads.assign(std::clamp(layers, 0, kMaximumDecoderLayers), kvHeads);
  // The factory holds its own copy of the shape, so it stays valid after the arguments of this
  // call are gone.
  layout.rope = [shape] {
    return initializeRope(shape.qkRopeHeadDim, shape.ropeTheta, shape.ropeTraditional,
                          shape.ropeScaling, shape.maxPositionEmbeddings);
  };
  return layout;
}

// Presence of n_routed_experts is what counts here, not its value. A value of 0 is turned down by
// checkLatentExperts if a layer would use it.
bool DeepseekV2Configuration::isMoELayer(int layer) const {
  return isLatentMoELayer(layer, nRoutedExperts.has_value(), firstKDenseReplace, moeLayerFreq);
}

GroupedRouting DeepseekV2Configuration::routing() const {
  GroupedRouting r;
  r.topK = numExpertsPerTok.value_or(1);
  // Group limits apply to this one method name; with another name n_group and topk_group are
  // ignored and the defaults of GroupedRouting stand.
  if (topkMethod == "group_limited_greedy") {
    r.groups = nGroup.value_or(1);
    r.keptGroups = topkGroup.value_or(1);
  }
  r.groupScore = GroupScore::maximum;
  r.scalingFactor = routedScalingFactor;
  return r;
}

namespace {

LatentAttentionShape attentionShape(const DeepseekV2Configuration& c) {
  LatentAttentionShape s;
  s.hiddenSize = c.hiddenSize;
  s.heads = c.numAttentionHeads;
  // A rank of 0 or less is treated as absent, which leads to the single q_proj instead of the
  // two-step projection.
  if (c.qLoraRank && *c.qLoraRank >= 1) s.qLoraRank = c.qLoraRank;
  s.qkNopeHeadDim = c.qkNopeHeadDim;
  s.qkRopeHeadDim = c.qkRopeHeadDim;
  s.vHeadDim = c.vHeadDim;
  s.kvLoraRank = c.kvLoraRank;
  s.attentionBias = c.attentionBias;
  // The norms inside the latent projections use this fixed epsilon, not the configured
  // rms_norm_eps, which goes to the layout.
  s.latentNormEps = 1e-6f;
  s.ropeTheta = c.ropeTheta;
  s.maxPositionEmbeddings = c.maxPositionEmbeddings;
  s.ropeScaling = c.ropeScaling;
  return s;
}

}  // namespace

DecoderLayout DeepseekV2Configuration::layout() const {
  // Every query head keeps its own keys and values in the cache.
  return latentDecoderLayout(attentionShape(*this), numHiddenLayers, intermediateSize, vocabSize,
                             rmsNormEps, numKeyValueHeads, numAttentionHeads);
}

void DeepseekV2Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkLatentRoPEAndHeads(ropeScaling, numKeyValueHeads, context);
  attentionShape(*this).check(context);
  layout().check(context);
  // A true result implies that nRoutedExperts holds a value, which the dereference below relies
  // on. Absent shared experts count as 0.
  if (usesLatentExperts(nRoutedExperts, numHiddenLayers, firstKDenseReplace, moeLayerFreq,
                        context)) {
    checkLatentExperts(*nRoutedExperts, routing(), moeIntermediateSize, nSharedExperts.value_or(0),
                       hiddenSize, context);
  }
}

void LatentAttentionShape::check(const std::string& context) const {
  require(heads >= 1, context, atLeast("num_attention_heads", 1, heads));
  require(kvLoraRank >= 1, context, atLeast("kv_lora_rank", 1, kvLoraRank));
  require(qkNopeHeadDim >= 1, context, atLeast("qk_nope_head_dim", 1, qkNopeHeadDim));
  require(vHeadDim >= 1, context, atLeast("v_head_dim", 1, vHeadDim));
  // Rotary embedding turns features in pairs, so an odd width would leave one without a partner.
  require(qkRopeHeadDim >= 2 && qkRopeHeadDim % 2 == 0, context,
          "qk_rope_head_dim must be even and at least 2, got " + std::to_string(qkRopeHeadDim));
  require(std::isfinite(latentNormEps) && latentNormEps >= 0, context,
          "rms_norm_eps must be a finite number not below 0");
  const std::int64_t h = heads;
  // The head widths are capped at 1048576 before the products are formed, and && keeps that order.
  // With h in 64 bits, the products that follow cannot overflow. The larger of hidden size and
  // query rank covers both ways of building the queries, as either may be the input width of the
  // final query projection.
  require(qkNopeHeadDim <= (1 << 20) && qkRopeHeadDim <= (1 << 20) && vHeadDim <= (1 << 20) &&
              fitsMatrix(h * qHeadDim(), std::max(hiddenSize, qLoraRank.value_or(1))) &&
              fitsMatrix(h * (qkNopeHeadDim + vHeadDim), kvLoraRank) &&
              fitsMatrix(std::int64_t{kvLoraRank} + qkRopeHeadDim, hiddenSize) &&
              fitsMatrix(h * vHeadDim, hiddenSize) && fitsMatrix(qLoraRank.value_or(1), hiddenSize),
          context, "the attention sizes are too large");
}

// Starts from one over the square root of the head width and raises it when rope_scaling asks for
// it. For a width of 64, a factor of 10 and an mscale_all_dim of 1, s is 0.1 × 2.3026 + 1 =
// 1.2303, and 0.125 × 1.5135 gives about 0.189.
float latentAttentionScale(int qHeadDim, const std::optional<StringOrNumberMap>& ropeScaling) {
  float scale = std::pow(static_cast<float>(qHeadDim), -0.5f);
  if (!ropeScaling || ropeScaling->empty()) return scale;
  auto number = [&](const char* key) -> std::optional<float> {
    const auto found = ropeScaling->find(key);
    return found == ropeScaling->end() ? std::nullopt : found->second.asFloat();
  };
  const float mscaleAllDim = number("mscale_all_dim").value_or(0.0f);
  const auto factor = number("factor");
  // A missing factor, a factor of 1 or less, or a zero mscale_all_dim leaves the plain scale.
  if (factor && mscaleAllDim != 0 && *factor > 1) {
    const float s = 0.1f * mscaleAllDim * std::log(*factor) + 1.0f;
    // Squared because a factor of s on both queries and keys multiplies their product by s twice.
    scale *= s * s;
  }
  return scale;
}

DeepseekV2Attention::DeepseekV2Attention(const LatentAttentionShape& shape)
    : DeepseekV2Attention(shape, true) {}

// With expandsKeys false, kv_b_proj is neither created nor registered. The call operator below
// dereferences it, so a class that passes false must supply its own forward pass.
DeepseekV2Attention::DeepseekV2Attention(const LatentAttentionShape& shape, bool expandsKeys)
    : shape(shape) {
  heads = shape.heads;
  // The expansion yields separate keys and values for each query head, so the two counts are equal
  // here whatever num_key_value_heads says.
  kvHeads = shape.heads;
  headDim = shape.qHeadDim();
  scale = latentAttentionScale(shape.qHeadDim(), shape.ropeScaling);
  rope = initializeRope(shape.qkRopeHeadDim, shape.ropeTheta, shape.ropeTraditional,
                        shape.ropeScaling, shape.maxPositionEmbeddings);
  const int queryWidth = shape.heads * shape.qHeadDim();
  // The members of the path not taken stay null, and queries() picks its path by testing qProj. In
  // the two-step path attention_bias affects the first projection alone.
  if (shape.qLoraRank) {
    qAProj = std::make_shared<nn::Linear>(shape.hiddenSize, *shape.qLoraRank, shape.attentionBias);
    qALayerNorm = std::make_shared<nn::RMSNorm>(*shape.qLoraRank, shape.latentNormEps);
    qBProj = std::make_shared<nn::Linear>(*shape.qLoraRank, queryWidth, false);
    registerModule("q_a_proj", qAProj);
    registerModule("q_a_layernorm", qALayerNorm);
    registerModule("q_b_proj", qBProj);
  } else {
    qProj = std::make_shared<nn::Linear>(shape.hiddenSize, queryWidth, false);
    registerModule("q_proj", qProj);
  }
  // One projection yields both the compressed latent and the rotary part of the keys. A rank of
  // 512 and a rotary width of 64 make it 576 wide.
  kvAProjWithMqa = std::make_shared<nn::Linear>(
      shape.hiddenSize, shape.kvLoraRank + shape.qkRopeHeadDim, shape.attentionBias);
  kvALayerNorm = std::make_shared<nn::RMSNorm>(shape.kvLoraRank, shape.latentNormEps);
  oProj = std::make_shared<nn::Linear>(shape.heads * shape.vHeadDim, shape.hiddenSize,
                                       shape.attentionBias);
  registerModule("kv_a_proj_with_mqa", kvAProjWithMqa);
  registerModule("kv_a_layernorm", kvALayerNorm);
  registerModule("o_proj", oProj);
  if (expandsKeys) {
    kvBProj = std::make_shared<nn::Linear>(
        shape.kvLoraRank, shape.heads * (shape.qkNopeHeadDim + shape.vHeadDim), false);
    registerModule("kv_b_proj", kvBProj);
  }
}

// Returns [B, heads, L, qHeadDim], with the unrotated features first and the rotary ones after
// them; the caller splits them at qkNopeHeadDim.
mx::array DeepseekV2Attention::queries(const mx::array& x) {
  const int B = x.shape(0), L = x.shape(1);
  auto q = qProj ? (*qProj)(x) : (*qBProj)((*qALayerNorm)((*qAProj)(x)));
  return mx::transpose(mx::reshape(q, {B, L, heads, shape.qHeadDim()}), {0, 2, 1, 3});
}

mx::array DeepseekV2Attention::output(const mx::array& o) {
  // The input is [B, heads, L, vHeadDim], so the length is on axis 2, not on axis 1 as in the
  // layer's input.
  const int B = o.shape(0), L = o.shape(2);
  return (*oProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

mx::array DeepseekV2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                          KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const int nope = shape.qkNopeHeadDim;
  // A Shape argument gives split positions, whereas a bare int would ask for that many equal
  // parts. Each split here therefore yields two pieces: the features before the position and those
  // from it on.
  auto q = mx::split(queries(x), mx::Shape{nope}, -1);
  auto compressed = mx::split((*kvAProjWithMqa)(x), mx::Shape{shape.kvLoraRank}, -1);
  // The rotary key part has a head axis of length 1, because one set of these features per
  // position serves all the heads.
  auto kPe =
      mx::transpose(mx::reshape(compressed[1], {B, L, 1, shape.qkRopeHeadDim}), {0, 2, 1, 3});
  // The norm covers the latent alone; the rotary key part has already been split off. The expanded
  // result holds each head's unrotated key features followed by its values.
  auto kv = (*kvBProj)((*kvALayerNorm)(compressed[0]));
  kv = mx::transpose(mx::reshape(kv, {B, L, heads, -1}), {0, 2, 1, 3});
  auto kvParts = mx::split(kv, mx::Shape{nope}, -1);
  // The offset is read before the cache takes this step's positions.
  auto qPe = applyRotaryPosition(*rope, q[1], cache);
  // Must use the same offset as the queries, so it too comes before the cache update. Rotating
  // ahead of the broadcast does the work once instead of once per head.
  kPe = applyRotaryPosition(*rope, kPe, cache);
  kPe = mx::broadcast_to(kPe, {B, heads, L, shape.qkRopeHeadDim});
  // Keys join their parts in the same order as the queries, unrotated first. The dot product pairs
  // features by position, so changing the order on one side would mix the two kinds.
  auto keys = mx::concatenate({kvParts[0], kPe}, -1);
  auto o = attentionWithCacheUpdate(mx::concatenate({q[0], qPe}, -1), keys, kvParts[1], cache,
                                    scale, mask);
  return output(o);
}

// The weight has one row per expert and holds zeros until it is loaded.
DeepseekV2MoEGate::DeepseekV2MoEGate(int hiddenSize, int experts, GroupedRouting routing)
    : routing(routing), weight(mx::zeros({experts, hiddenSize})) {
  registerParameter("weight", weight);
}

std::pair<mx::array, mx::array> DeepseekV2MoEGate::operator()(const mx::array& x) const {
  // Input and weight are both raised to float32, so scores do not lose precision in a
  // half-precision model. The product turns [..., hidden] into [..., experts], one logit per
  // expert.
  const auto logits =
      mx::matmul(mx::astype(x, mx::float32), mx::transpose(mx::astype(weight, mx::float32)));
  // The softmax runs over all experts before routing, so the scores passed on are shares of the
  // whole set, not of the chosen few.
  return routeExperts(mx::softmax(logits, -1, true), std::nullopt, routing);
}

DeepseekV2MoE::DeepseekV2MoE(const DeepseekV2Configuration& c)
    : router(std::make_shared<DeepseekV2MoEGate>(c.hiddenSize, c.nRoutedExperts.value_or(1),
                                                 c.routing())),
      switchMLP(std::make_shared<SwitchGLU>(c.hiddenSize, c.moeIntermediateSize,
                                            c.nRoutedExperts.value_or(1))) {
  registerModule("switch_mlp", switchMLP);
  registerModule("gate", router);
  // The shared experts are one MLP of their summed width: 2 experts of 1536 make a hidden layer of
  // 3072. When the key is absent the module is not created and no weights are registered for it.
  if (c.nSharedExperts) {
    sharedExperts = std::make_shared<DecoderMLP>(c.hiddenSize,
                                                 c.moeIntermediateSize * *c.nSharedExperts, false);
    registerModule("shared_experts", sharedExperts);
  }
}

mx::array DeepseekV2MoE::operator()(const mx::array& x) {
  const auto [indices, weights] = (*router)(x);
  // Passes a null pointer when the configuration names no shared experts.
  return routedAndSharedExperts(x, *switchMLP, indices, weights, sharedExperts.get());
}

DeepseekV2Model::DeepseekV2Model(const DeepseekV2Configuration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [layout = configuration.layout(), &configuration](int layer) {
                std::shared_ptr<DecoderMLP> mlp;
                if (configuration.isMoELayer(layer)) {
                  mlp = std::make_shared<DeepseekV2MoE>(configuration);
                } else {
                  mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize,
                                                     false);
                }
                // Both kinds of layer register under "mlp", so parameter paths share that prefix
                // whether a layer is dense or has experts.
                return std::make_shared<SparseMoeDecoderBlock>(
                    layout, std::make_shared<DeepseekV2Attention>(attentionShape(configuration)),
                    std::move(mlp), "mlp");
              })),
      configuration(configuration) {}

// The base class's clean-up runs first and its result goes on to the expert stacking, which suits
// the single switch_mlp module that holds all routed experts of a layer. Without n_routed_experts
// the count passed is 1.
Weights DeepseekV2Model::sanitize(Weights weights) {
  return stackGatedMlpExperts(DenseDecoderModel::sanitize(std::move(weights)),
                              configuration.numHiddenLayers,
                              configuration.nRoutedExperts.value_or(1));
}

}  // namespace VantrelLLM
