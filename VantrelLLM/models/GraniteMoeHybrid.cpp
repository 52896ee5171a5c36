/*
 * Builds and runs a decoder whose layers are Mamba-2 mixers or attention, in the order the
 * configuration lists them. The configuration checks itself and is translated into one layout for
 * the mixers and another for attention, and each layer registers just the submodules it needs. In
 * a forward pass the inner model scales the embeddings, makes one attention mask and hands each
 * layer its own cache, and the outer model projects and rescales the result. Cache lists must
 * follow layer order, as newCache produces them. sanitize renames and splits checkpoint tensors to
 * fit the registered module names.
 */
#include "VantrelLLM/models/GraniteMoeHybrid.h"

#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/kernels/FusedRouterTopK.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/models/SmolLM3.h"

namespace VantrelLLM {

const ConfigurationKeys<GraniteMoeHybridConfiguration>& GraniteMoeHybridConfiguration::keys() {
  using C = GraniteMoeHybridConfiguration;
  namespace K = llamaKeys;
  // The expert and Mamba keys are optional because a model may use neither. Whether a missing one
  // is an error depends on the layer types and the expert count, so layerKinds and
  // checkConstructionLimits decide that after decoding.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .required(K::vocabSize, &C::vocabularySize)
                            .required(K::hiddenSize, &C::hiddenSize)
                            .required(K::intermediateSize, &C::intermediateSize)
                            .required(K::numHiddenLayers, &C::hiddenLayers)
                            .required(K::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required(K::numAttentionHeads, &C::attentionHeads)
                            .required(K::numKeyValueHeads, &C::kvHeads)
                            .required(K::attentionBias, &C::attentionBias)
                            .required("embedding_multiplier", &C::embeddingMultiplier)
                            .required("attention_multiplier", &C::attentionMultiplier)
                            .required("logits_scaling", &C::logitsScaling)
                            .required("residual_multiplier", &C::residualMultiplier)
                            .required("layer_types", &C::layerTypes)
                            .required(K::rmsNormEps, &C::rmsNormEps)
                            .required(K::ropeTheta, &C::ropeTheta)
                            .optional("num_local_experts", &C::numLocalExperts)
                            .optional("num_experts_per_tok", &C::numExpertsPerToken)
                            .optional("shared_intermediate_size", &C::sharedIntermediateSize)
                            .optional("mamba_n_heads", &C::mambaHeads)
                            .optional("mamba_d_head", &C::mambaHeadDim)
                            .optional("mamba_proj_bias", &C::mambaProjBias)
                            .optional("mamba_d_state", &C::mambaStateDim)
                            .optional("mamba_d_conv", &C::mambaConvKernel)
                            .optional("mamba_n_groups", &C::mambaGroups)
                            .optional("mamba_conv_bias", &C::mambaConvBias)
                            .defaulted(K::mlpBias, &C::mlpBias)
                            .defaulted("position_embedding_type", &C::positionEmbeddingType)
                            .defaulted(K::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .optional("time_step_limit", &C::timeStepLimitList);
  return k;
}

GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GraniteMoeHybridConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// Only the two ends of the list count: [0.001, 0.1, 100] gives (0.001, 100), and a single entry
// serves as both ends.
TimeStepLimit GraniteMoeHybridConfiguration::timeStepLimit() const {
  if (!timeStepLimitList || timeStepLimitList->empty()) return {0.001f, 100.0f};
  return {timeStepLimitList->front(), timeStepLimitList->back()};
}

std::vector<GraniteMoeHybridLayerType> GraniteMoeHybridConfiguration::layerKinds() const {
  std::vector<GraniteMoeHybridLayerType> kinds;
  for (const auto& type : layerTypes) {
    if (type == "mamba") {
      // These tests ask whether a value is present, not whether it is sensible; a present zero
      // passes here and is left to the mixer layout's own check. The two bias flags are not
      // demanded because mixerLayout reads a missing one as false.
      if (!mambaHeads || !mambaHeadDim || !mambaStateDim || !mambaConvKernel || !mambaGroups)
        throw ModelFactoryError::invalidConfiguration(
            "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
      kinds.push_back(GraniteMoeHybridLayerType::mamba);
    } else if (type == "attention") {
      kinds.push_back(GraniteMoeHybridLayerType::attention);
    } else {
      throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + type);
    }
  }
  return kinds;
}

namespace {

// The zero fallbacks keep this function from throwing on absent sizes. Both users call it only for
// a configuration with a Mamba layer, after layerKinds has confirmed that the sizes are present.
Mamba2MixerLayout mixerLayout(const GraniteMoeHybridConfiguration& c) {
  Mamba2MixerLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.heads = c.mambaHeads.value_or(0);
  layout.headDim = c.mambaHeadDim.value_or(0);
  layout.groups = c.mambaGroups.value_or(0);
  layout.stateSize = c.mambaStateDim.value_or(0);
  layout.convKernel = c.mambaConvKernel.value_or(0);
  layout.inputBias = layout.outputBias = c.mambaProjBias.value_or(false);
  layout.convBias = c.mambaConvBias.value_or(false);
  layout.normEps = c.rmsNormEps;
  layout.timeStepLimit = c.timeStepLimit();
  layout.countsPositions = false;
  return layout;
}

// With no attention heads the head dimension becomes 0 instead of dividing by zero, which leaves
// the bad value for the layout's check to judge.
DecoderLayout attentionLayout(const GraniteMoeHybridConfiguration& c) {
  DecoderLayout layout =
      recordLayout(c, c.attentionHeads > 0 ? c.hiddenSize / c.attentionHeads : 0, c.rmsNormEps);
  // The count follows layer_types, since the inner model creates one layer per entry of that list.
  layout.hiddenLayers = static_cast<int>(c.layerTypes.size());
  layout.qkvBias = layout.outputBias = c.attentionBias;
  layout.mlpBias = c.mlpBias;
  // Only the exact string "nope" turns rotary positions off; any other value, including an
  // unfamiliar one, selects them.
  if (c.positionEmbeddingType == "nope") {
    layout.rope = [] { return std::make_shared<NoPE>(); };
  } else {
    // The head dimension is copied into the closure because layout is a local that the closure
    // outlives.
    layout.rope = [dims = layout.headDim, base = c.ropeTheta, positions = c.maxPositionEmbeddings] {
      return initializeRope(dims, base, false, std::nullopt, positions);
    };
  }
  return layout;
}

}  // namespace

// The order matters: layerKinds rejects unknown types first, and the presence checks for the
// expert sizes come before the lines that dereference those optionals. A model without experts
// skips the expert checks altogether.
void GraniteMoeHybridConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  const auto kinds = layerKinds();
  if (kinds.size() > static_cast<std::size_t>(kMaximumDecoderLayers))
    throw ModelFactoryError::invalidConfiguration(context + ": too many layers");
  if (usesExperts() && !numExpertsPerToken)
    throw ModelFactoryError::invalidConfiguration(
        "GraniteMoeHybridMoE requires MoE parameters in the configuration");
  if (usesExperts() && !sharedIntermediateSize)
    throw ModelFactoryError::invalidConfiguration(
        "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
  // With 4 experts, 1 to 4 per token are accepted; 0 or 5 throws. The router could not pick more
  // experts than it scores.
  if (usesExperts() && (*numExpertsPerToken < 1 || *numExpertsPerToken > *numLocalExperts))
    throw ModelFactoryError::invalidConfiguration(
        context + ": num_experts_per_tok must lie in 1 ... num_local_experts");
  if (usesExperts() && *sharedIntermediateSize < 1)
    throw ModelFactoryError::invalidConfiguration(context +
                                                  ": shared_intermediate_size must be positive");
  // The products are formed in 64 bits because they can exceed int before fitsMatrix sees them: 64
  // experts with an intermediate size of 20,000,000 give 2,560,000,000. The factor 2 covers the
  // gate and up halves together.
  if (usesExperts() &&
      (!fitsMatrix(std::int64_t{*numLocalExperts} * 2 * intermediateSize, hiddenSize) ||
       !fitsMatrix(std::int64_t{2} * *sharedIntermediateSize, hiddenSize)))
    throw ModelFactoryError::invalidConfiguration(context + ": the expert sizes are too large");
  // The mixer layout is checked only when a Mamba layer exists; otherwise its sizes may be absent
  // and would read as zeros.
  if (std::find(kinds.begin(), kinds.end(), GraniteMoeHybridLayerType::mamba) != kinds.end())
    mixerLayout(*this).check(context);
  attentionLayout(*this).check(context);
}

GraniteMoeHybridAttention::GraniteMoeHybridAttention(const GraniteMoeHybridConfiguration& c)
    : DecoderAttention(attentionLayout(c)) {
  // Replaces the scale held by the base attention, so this must follow the base constructor.
  scale = c.attentionMultiplier;
}

GraniteMoeHybridTopKGating::GraniteMoeHybridTopKGating(int hiddenSize, int numExperts, int topK)
    : numExperts(numExperts),
      topK(topK),
      layer(std::make_shared<nn::Linear>(hiddenSize, numExperts, false)) {
  registerModule("layer", layer);
}

std::pair<mx::array, mx::array> GraniteMoeHybridTopKGating::operator()(const mx::array& x) {
  // Entry i of values belongs to entry i of indices, and the pair must stay aligned for the
  // weighted sum in GraniteMoeHybridMoE.
  auto [indices, values] = moeRouterTopK((*layer)(x), topK, false);
  // The softmax sees only the chosen logits, so a token's gates sum to 1 whatever the others
  // scored. Logits [2, 0, 1] with k = 2 keep 2 and 1, giving gates of about 0.73 and 0.27. The
  // last argument requests MLX's precise mode, which matters for half-precision inputs.
  return {indices, mx::softmax(values, -1, true)};
}

// Dereferences the expert count and the experts per token unchecked, so it may be built only for a
// configuration in which both are present, as checkConstructionLimits establishes.
GraniteMoeHybridMoE::GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& c)
    : switchMLP(std::make_shared<SwitchGLU>(c.hiddenSize, c.intermediateSize, *c.numLocalExperts)),
      router(std::make_shared<GraniteMoeHybridTopKGating>(c.hiddenSize, *c.numLocalExperts,
                                                          *c.numExpertsPerToken)) {
  registerModule("switch_mlp", switchMLP);
  registerModule("router", router);
}

mx::array GraniteMoeHybridMoE::operator()(const mx::array& x) {
  // The router runs first because the expert block needs its indices to evaluate just the selected
  // experts for each token.
  auto [indices, gates] = (*router)(x);
  return weightedExpertSum((*switchMLP)(x, indices), gates);
}

// Leaves exactly one of selfAttn and mamba set, and either mlp alone or blockSparseMoE with
// sharedMLP. The forward pass, the inner model and newCache test these pointers for null to tell
// the kinds apart, so a change here must keep that pairing. The registered names form the weight
// paths that sanitize writes.
GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c,
                                             GraniteMoeHybridLayerType type)
    : layerType(type),
      residualMultiplier(c.residualMultiplier),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  if (type == GraniteMoeHybridLayerType::attention) {
    selfAttn = std::make_shared<GraniteMoeHybridAttention>(c);
    registerModule("self_attn", selfAttn);
  } else {
    mamba = std::make_shared<Mamba2Mixer>(mixerLayout(c));
    registerModule("mamba", mamba);
  }
  if (c.usesExperts()) {
    blockSparseMoE = std::make_shared<GraniteMoeHybridMoE>(c);
    // This block keeps its gate and up projections fused under input_linear, which is why sanitize
    // leaves the shared weights alone when experts are in use.
    sharedMLP = std::make_shared<DecoderFusedGatedMLP>(c.hiddenSize, *c.sharedIntermediateSize,
                                                       "input_linear", "output_linear");
    registerModule("block_sparse_moe", blockSparseMoE);
    registerModule("shared_mlp", sharedMLP);
  } else {
    mlp = std::make_shared<DecoderMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias);
    registerModule("mlp", mlp);
  }
}

mx::array GraniteMoeHybridLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) {
  auto h = (*inputLayerNorm)(x);
  // The mask goes to attention only. The static_cast performs no check, so a Mamba layer must be
  // given a MambaCache or null; the inner model ensures this by fetching the pointer through
  // mambaCacheOf.
  auto r = selfAttn ? (*selfAttn)(h, mask, cache)
                    : (*mamba)(h, std::nullopt, static_cast<MambaCache*>(cache));
  const mx::array m(residualMultiplier);
  auto x1 = mx::add(x, mx::multiply(r, m));
  auto h2 = (*postAttentionLayerNorm)(x1);
  // Experts and shared block read the same normalized input, and their sum is scaled once as a
  // single residual branch.
  auto f = blockSparseMoE ? mx::add((*blockSparseMoE)(h2), (*sharedMLP)(h2)) : (*mlp)(h2);
  return mx::add(x1, mx::multiply(f, m));
}

GraniteMoeHybridModelInner::GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      embeddingMultiplier(c.embeddingMultiplier) {
  // Throws on an unknown type or missing Mamba sizes before any layer is built.
  const auto kinds = c.layerKinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Remembers the first attention layer only: for mamba, mamba, attention, attention the index
    // is 2. It stays empty in a model made of Mamba layers alone.
    if (kinds[i] == GraniteMoeHybridLayerType::attention && !firstAttentionIndex)
      firstAttentionIndex = static_cast<int>(i);
    layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, kinds[i]));
  }
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

mx::array GraniteMoeHybridModelInner::operator()(const mx::array& tokens,
                                                 const std::optional<KVCacheList>& cache) {
  // Must precede the indexing below, which reads the cache list at layer positions.
  checkCacheCount(cache, layers.size());
  auto h = mx::multiply((*embedTokens)(tokens), mx::array(embeddingMultiplier));
  AttentionMaskMode mask = AttentionMaskMode::none();
  // One mask serves all attention layers, so their caches are expected to advance together. It is
  // derived from an attention cache because entry 0 may belong to a Mamba layer. Without attention
  // layers the mask stays none.
  if (firstAttentionIndex)
    mask = createAttentionMask(h, cache ? (*cache)[*firstAttentionIndex].get() : nullptr);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    KVCache* layerCache = nullptr;
    if (cache) {
      // The cache list holds base pointers, so a Mamba layer's entry goes through mambaCacheOf
      // before the layer casts it. Without a cache list, layers receive null.
      layerCache =
          layers[i]->mamba ? mambaCacheOf((*cache)[i], "GraniteMoeHybrid") : (*cache)[i].get();
    }
    h = (*layers[i])(h, mask, layerCache);
  }
  return (*norm)(h);
}

GraniteMoeHybridModel::GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration)
    : configuration(configuration),
      model(std::make_shared<GraniteMoeHybridModelInner>(configuration)) {
  registerModule("model", model);
  // When embeddings are tied, lmHead stays null, and that null is what selects the embedding
  // matrix as output projection in the forward pass.
  if (!configuration.tieWordEmbeddings) {
    lmHead =
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array GraniteMoeHybridModel::operator()(const mx::array& tokens,
                                            const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  auto logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  return mx::divide(logits, mx::array(configuration.logitsScaling));
}

// Entry i must suit layer i, because the inner model pairs them by position. The generation
// parameters affect attention caches only.
KVCacheList GraniteMoeHybridModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->mamba) {
      caches.push_back(std::make_shared<MambaCache>());
    } else {
      caches.push_back(makeAttentionKVCache(parameters));
    }
  }
  return caches;
}

namespace {

// The rows [begin, end) of axis `axis`.
mx::array rowsOf(const mx::array& a, int axis, int begin, int end) {
  // Starts from the full extent of the array, so only the chosen axis is narrowed.
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[axis] = begin;
  stop[axis] = end;
  return mx::slice(a, start, stop);
}

// Moves the fused input projection under `block` into gate and up halves along `axis`, and the
// output projection to `down`, for every layer that has them.
void splitFusedProjections(Weights& w, int layers, const std::string& block, int axis,
                           const std::string& gate, const std::string& up,
                           const std::string& down) {
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    auto input = w.find(p + block + ".input_linear.weight");
    // A layer without the fused input is skipped whole, so its output projection is not renamed
    // either.
    if (input == w.end()) continue;
    // The array handle is copied before the erase, which would otherwise destroy the entry the
    // iterator refers to. The copy shares the underlying data.
    const mx::array fused = input->second;
    w.erase(input);
    // The gate half comes first: an extent of 8 gives rows 0 to 3 to the gate and 4 to 7 to up.
    // Swapping them would load without a shape error but compute something else.
    const int half = fused.shape(axis) / 2;
    w.insert_or_assign(p + gate, rowsOf(fused, axis, 0, half));
    w.insert_or_assign(p + up, rowsOf(fused, axis, half, fused.shape(axis)));
    if (auto output = w.find(p + block + ".output_linear.weight"); output != w.end()) {
      const mx::array moved = output->second;
      w.erase(output);
      w.insert_or_assign(p + down, moved);
    }
  }
}

}  // namespace

// Layer 0 serves as the probe for the fused form, so weights that are already split pass through
// without a second split. The tie flag goes to filterLMHeadWeights because a tied model registers
// no lm_head to receive such a weight.
Weights GraniteMoeHybridModel::sanitize(Weights weights) {
  auto w = transposingConvolutionWeights(
      filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
  const int layers = configuration.hiddenLayers;
  if (!configuration.usesExperts()) {
    // Without experts the checkpoint's shared block is the whole feed-forward part, so its weights
    // move to the dense mlp names and are halved along the output rows, axis 0.
    if (w.contains("model.layers.0.shared_mlp.input_linear.weight"))
      splitFusedProjections(w, layers, "shared_mlp", 0, "mlp.gate_proj.weight",
                            "mlp.up_proj.weight", "mlp.down_proj.weight");
  } else if (w.contains("model.layers.0.block_sparse_moe.input_linear.weight")) {
    // Expert weights are stacked with the expert index on axis 0, so gate and up are separated
    // along axis 1. Halving axis 0 would divide the experts instead.
    splitFusedProjections(w, layers, "block_sparse_moe", 1,
                          "block_sparse_moe.switch_mlp.gate_proj.weight",
                          "block_sparse_moe.switch_mlp.up_proj.weight",
                          "block_sparse_moe.switch_mlp.down_proj.weight");
  }
  return w;
}

// The returned pointers share ownership with the model, so changes made through them act on the
// live layers.
std::vector<std::shared_ptr<nn::Module>> GraniteMoeHybridModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

std::vector<int> GraniteMoeHybridModel::kvHeads() const {
  std::vector<int> heads;
  // Mamba layers report 0 to keep positions aligned with the layers: mamba, attention with 4
  // key-value heads gives [0, 4].
  for (const auto& type : configuration.layerTypes)
    heads.push_back(type == "attention" ? configuration.kvHeads : 0);
  return heads;
}

}  // namespace VantrelLLM
