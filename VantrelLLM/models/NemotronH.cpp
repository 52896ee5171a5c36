/*
 * Builds and runs a language model whose layer kinds and order come from a pattern string.
 * Decoding turns JSON into a configuration, checkConstructionLimits tests its sizes, and the
 * constructors make one block per pattern character. A forward pass embeds the tokens, sends them
 * through the blocks as residual updates, then normalizes and projects to the vocabulary. Mamba
 * and attention blocks are the only ones with a cache, so the cache list can be shorter than the
 * layer list; newCache, the backbone and kvHeads_ must count entries in the same pattern order.
 */
#include "VantrelLLM/models/NemotronH.h"

#include <mlx/mlx.h>

#include <string>
#include <string_view>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/ExpertStacking.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "json/DecodingError.h"
#include "nn/Activations.h"

namespace VantrelLLM {

namespace {

constexpr const char* kPatternKey = "hybrid_override_pattern";
constexpr const char* kLimitMinKey = "time_step_limit_min";
constexpr const char* kLimitMaxKey = "time_step_limit_max";

// Tries the value as a string, then as an array of strings whose pieces are joined without a
// separator: ["M*", "-E"] becomes "M*-E".
std::string decodePattern(const json::Decoder& decoder, const json::KeyedContainer& c) {
  // With the key absent, required() reports the error itself; the message at the end is kept for a
  // key that is present with the wrong type.
  if (!c.contains(kPatternKey)) return c.required<std::string>(kPatternKey);
  try {
    return c.required<std::string>(kPatternKey);
  } catch (const json::DecodingError&) {
  }
  try {
    std::string joined;
    for (const auto& piece : c.required<std::vector<std::string>>(kPatternKey)) joined += piece;
    return joined;
  } catch (const json::DecodingError&) {
  }
  throw decoder.dataCorruptedError("hybrid_override_pattern must be string or array of strings");
}

// Accepts two shapes under the minimum key. An array supplies both limits and the maximum key is
// then not read; otherwise the two keys are read as separate floats.
void decodeTimeStepLimits(const json::Decoder& decoder, const json::KeyedContainer& c,
                          NemotronHConfiguration& r) {
  std::optional<std::vector<float>> pair;
  // A plain number lands in the catch and leaves pair empty, which leads to the scalar reads
  // below.
  try {
    pair = c.optional<std::vector<float>>(kLimitMinKey);
  } catch (const json::DecodingError&) {
  }
  if (pair) {
    if (pair->empty()) throw decoder.dataCorruptedError("time_step_limit_min must not be empty");
    r.timeStepLimitMin = (*pair)[0];
    // A one-element array sets both limits to the same value: [0.5] gives 0.5 and 0.5, while [0.1,
    // 2] gives 0.1 and 2.
    r.timeStepLimitMax = pair->size() > 1 ? (*pair)[1] : (*pair)[0];
    return;
  }
  // An absent key keeps the value already in the record, which is the member default of 0 or
  // infinity.
  r.timeStepLimitMin = c.optional<float>(kLimitMinKey).value_or(r.timeStepLimitMin);
  r.timeStepLimitMax = c.optional<float>(kLimitMaxKey).value_or(r.timeStepLimitMax);
}

}  // namespace

// The table shared by decode and encode, built once on first use. The pattern and the time step
// limits are left out because they may arrive in more than one JSON shape; both functions handle
// them by hand.
const ConfigurationKeys<NemotronHConfiguration>& NemotronHConfiguration::keys() {
  using C = NemotronHConfiguration;
  namespace K = llamaKeys;
  static const auto k =
      ConfigurationKeys<C>()
          .defaulted("model_type", &C::modelType)
          .required(K::vocabSize, &C::vocabSize)
          .required(K::hiddenSize, &C::hiddenSize)
          .required(K::numHiddenLayers, &C::numHiddenLayers)
          .required(K::numAttentionHeads, &C::numAttentionHeads)
          .required(K::numKeyValueHeads, &C::numKeyValueHeads)
          .defaulted(K::attentionBias, &C::attentionBias)
          .required("mamba_num_heads", &C::mambaNumHeads)
          .required("mamba_head_dim", &C::mambaHeadDim)
          .defaulted("mamba_proj_bias", &C::mambaProjBias)
          .required("ssm_state_size", &C::ssmStateSize)
          .required("conv_kernel", &C::convKernel)
          .required("n_groups", &C::nGroups)
          .required(K::intermediateSize, &C::intermediateSize)
          .required("moe_intermediate_size", &C::moeIntermediateSize)
          .required("moe_shared_expert_intermediate_size", &C::moeSharedExpertIntermediateSize)
          .required("n_routed_experts", &C::nRoutedExperts)
          .optional("n_shared_experts", &C::nSharedExperts)
          .required("num_experts_per_tok", &C::numExpertsPerTok)
          .defaulted("layer_norm_epsilon", &C::layerNormEpsilon)
          .defaulted(K::mlpBias, &C::mlpBias)
          .defaulted("use_bias", &C::useBias)
          .defaulted("use_conv_bias", &C::useConvBias)
          .defaulted(K::tieWordEmbeddings, &C::tieWordEmbeddings)
          .defaulted(K::ropeTheta, &C::ropeTheta)
          .optional(K::headDim, &C::headDim)
          .defaulted("n_group", &C::nGroup)
          .defaulted("topk_group", &C::topkGroup)
          .defaulted("norm_topk_prob", &C::normTopkProb)
          .defaulted("routed_scaling_factor", &C::routedScalingFactor);
  return k;
}

NemotronHConfiguration NemotronHConfiguration::decode(const json::Decoder& decoder) {
  const auto container = decoder.container();
  auto record = keys().decode(container);
  record.hybridOverridePattern = decodePattern(decoder, container);
  // Runs after the table has filled the record, since it falls back on the limits the record
  // already holds.
  decodeTimeStepLimits(decoder, container, record);
  return record;
}

// Writes the normalized shapes: the pattern as one joined string and the limits as two scalars,
// even when they were read from arrays.
void NemotronHConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
  e.encode(kPatternKey, hybridOverridePattern);
  e.encode(kLimitMinKey, timeStepLimitMin);
  e.encode(kLimitMaxKey, timeStepLimitMax);
}

// Maps one character to one layer, so "MM*E" yields mamba, mamba, attention, moe. An empty pattern
// yields an empty list. The result is computed anew on each call, and callers rely on its order to
// line up layers with caches.
std::vector<NemotronHBlockType> NemotronHConfiguration::blockTypes() const {
  std::vector<NemotronHBlockType> types;
  for (char c : hybridOverridePattern) {
    switch (c) {
      case 'M':
        types.push_back(NemotronHBlockType::mamba);
        break;
      case '*':
        types.push_back(NemotronHBlockType::attention);
        break;
      case '-':
        types.push_back(NemotronHBlockType::mlp);
        break;
      case 'E':
        types.push_back(NemotronHBlockType::moe);
        break;
      default:
        throw ModelFactoryError::invalidConfiguration("Unknown NemotronH block type: " +
                                                      std::string(1, c));
    }
  }
  return types;
}

int NemotronHConfiguration::attentionHeadDim() const {
  return headDimensionsOr(headDim, hiddenSize, numAttentionHeads);
}

namespace {

// Used both by the limit check and by the block constructor, so the layout that is checked is the
// one that gets built.
Mamba2MixerLayout mixerLayout(const NemotronHConfiguration& c) {
  Mamba2MixerLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.heads = c.mambaNumHeads;
  layout.headDim = c.mambaHeadDim;
  layout.groups = c.nGroups;
  layout.stateSize = c.ssmStateSize;
  layout.convKernel = c.convKernel;
  layout.inputBias = c.mambaProjBias;
  layout.outputBias = c.mambaProjBias;
  layout.convBias = c.useConvBias;
  layout.normEps = c.layerNormEpsilon;
  // Channels per norm group: 128 heads of 64 in 8 groups give 8192 / 8 = 1024. The guard avoids an
  // integer division by zero, because this function also runs on a configuration that has not yet
  // been checked.
  layout.normGroupSize = c.nGroups > 0 ? c.mambaNumHeads * c.mambaHeadDim / c.nGroups : 0;
  layout.timeStepLimit = {c.timeStepLimitMin, c.timeStepLimitMax};
  return layout;
}

// Shared by the limit check and the gate, so both see the same routing rules.
GroupedRouting routingOf(const NemotronHConfiguration& c) {
  GroupedRouting routing;
  routing.topK = c.numExpertsPerTok;
  routing.groups = c.nGroup;
  routing.keptGroups = c.topkGroup;
  routing.groupScore = GroupScore::topTwoSum;
  routing.renormalize = c.normTopkProb;
  routing.renormalizeEpsilon = 1e-20f;
  routing.scalingFactor = c.routedScalingFactor;
  return routing;
}

}  // namespace

// Throws invalidConfiguration on the first problem found. The matrix sizes are tested whatever the
// pattern holds; the rules further down apply only to layer kinds that occur in it.
void NemotronHConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  auto fail = [&](const std::string& problem) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  // Parsing comes first, so an unknown pattern character is reported ahead of any size problem.
  const auto types = blockTypes();
  if (vocabSize < 1) fail("vocab_size must be positive");
  // Products are widened to 64 bits before multiplying: 65536 experts of width 65536 make 2^32,
  // which would overflow a 32-bit int before fitsMatrix could judge it.
  if (hiddenSize < 1 || !fitsMatrix(vocabSize, hiddenSize) ||
      !fitsMatrix(std::int64_t{numAttentionHeads} * attentionHeadDim(), hiddenSize) ||
      !fitsMatrix(intermediateSize, hiddenSize) ||
      !fitsMatrix(std::int64_t{nRoutedExperts} * moeIntermediateSize, hiddenSize) ||
      !fitsMatrix(moeSharedExpertIntermediateSize, hiddenSize))
    fail("the layer sizes are out of range");
  // The number of layers built is the pattern's length, so that is what gets limited here, not
  // num_hidden_layers.
  if (types.size() > static_cast<std::size_t>(kMaximumDecoderLayers))
    fail("the pattern has too many layers");
  auto has = [&](NemotronHBlockType t) {
    return std::find(types.begin(), types.end(), t) != types.end();
  };
  if (has(NemotronHBlockType::mamba)) mixerLayout(*this).check(context);
  // The positivity tests precede the remainder, and short-circuiting keeps a zero key-value count
  // from becoming a division by zero. 8 heads with 2 key-value heads pass; 8 with 3 fail.
  if (has(NemotronHBlockType::attention) &&
      (numAttentionHeads < 1 || numKeyValueHeads < 1 || numAttentionHeads % numKeyValueHeads != 0 ||
       attentionHeadDim() < 1))
    fail("attention heads must be positive and a multiple of the key-value heads");
  if (has(NemotronHBlockType::mlp) && intermediateSize < 1)
    fail("intermediate_size must be positive");
  // The shared width matters only with a positive shared expert count, the same condition under
  // which NemotronHMoE builds that MLP.
  if (has(NemotronHBlockType::moe) &&
      (moeIntermediateSize < 1 ||
       (nSharedExperts.value_or(0) > 0 && moeSharedExpertIntermediateSize < 1)))
    fail("the expert widths must be positive");
  if (has(NemotronHBlockType::moe)) routingOf(*this).check(nRoutedExperts, context);
}

// The initializers read numHeads, numKeyValueHeads and headDim, so these must stay declared ahead
// of scale and the projections. A head width of 64 gives a scale of 1 / 8 = 0.125.
NemotronHAttention::NemotronHAttention(const NemotronHConfiguration& c)
    : numHeads(c.numAttentionHeads),
      numKeyValueHeads(c.numKeyValueHeads),
      headDim(c.attentionHeadDim()),
      scale(1.0f / std::sqrt(static_cast<float>(headDim))),
      qProj(std::make_shared<nn::Linear>(c.hiddenSize, numHeads * headDim, c.attentionBias)),
      kProj(
          std::make_shared<nn::Linear>(c.hiddenSize, numKeyValueHeads * headDim, c.attentionBias)),
      vProj(
          std::make_shared<nn::Linear>(c.hiddenSize, numKeyValueHeads * headDim, c.attentionBias)),
      oProj(std::make_shared<nn::Linear>(numHeads * headDim, c.hiddenSize, c.attentionBias)) {
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
}

// Projects, splits into heads, attends through the cache and merges the heads again. No rotary or
// other position step is applied to queries or keys.
mx::array NemotronHAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  // Turns [B, L, n * headDim] into [B, n, L, headDim]. n differs between queries and keys or
  // values when key-value heads are shared.
  auto heads = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  auto out =
      attentionWithCacheUpdate(heads((*qProj)(x), numHeads), heads((*kProj)(x), numKeyValueHeads),
                               heads((*vProj)(x), numKeyValueHeads), cache, scale, mask);
  // The transpose must undo the head split before the reshape, or values of different positions
  // would be mixed. The -1 resolves to numHeads * headDim, which need not equal the hidden size.
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

NemotronHMLP::NemotronHMLP(int hiddenSize, int intermediateSize, bool bias)
    : upProj(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, bias)),
      downProj(std::make_shared<nn::Linear>(intermediateSize, hiddenSize, bias)) {
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

mx::array NemotronHMLP::operator()(const mx::array& x) {
  return (*downProj)(nn::reluSquared((*upProj)(x)));
}

// The zeros fix the shapes under which the two parameters are registered; useful routing needs
// loaded values.
NemotronHMoEGate::NemotronHMoEGate(const NemotronHConfiguration& c)
    : routing(routingOf(c)),
      weight(mx::zeros({c.nRoutedExperts, c.hiddenSize})),
      eScoreCorrectionBias(mx::zeros({c.nRoutedExperts})) {
  registerParameter("weight", weight);
  registerParameter("e_score_correction_bias", eScoreCorrectionBias);
}

std::pair<mx::array, mx::array> NemotronHMoEGate::operator()(const mx::array& x) const {
  // Scores are computed as [.., experts] and cast to float32 before the sigmoid, so close scores
  // stay distinguishable when the model runs in half precision. Unlike a softmax, the sigmoid
  // rates each expert independently.
  auto scores = mx::sigmoid(mx::astype(mx::matmul(x, mx::transpose(weight)), mx::float32));
  return routeExperts(scores, eScoreCorrectionBias, routing);
}

NemotronHSwitchMLP::NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts)
    : fc1(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, false)),
      fc2(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, false)) {
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

// Runs the selected experts for each token and returns their outputs unweighted; NemotronHMoE does
// the weighting.
mx::array NemotronHSwitchMLP::operator()(const mx::array& x, const mx::array& indices) {
  // [b, L, E] becomes [b, L, 1, 1, E]: one axis broadcasts against the k chosen experts, the other
  // makes each token a one-row matrix.
  auto expanded = mx::expand_dims(x, {-2, -3});
  // Large selections are sorted by expert so that rows using the same weights sit together. 16
  // tokens with 6 experts make 96 indices and take this path; a single token makes 6 and skips the
  // sorting cost.
  if (indices.size() > 64) {
    auto [rows, sortedIndices, inverse] = gatherSort(expanded, indices);
    auto h = nn::reluSquared((*fc1)(rows, sortedIndices, true));
    // Both layers must use the same sorted indices. The inverse then restores token order and the
    // shape of indices, so both paths return the same layout.
    auto y = scatterUnsort((*fc2)(h, sortedIndices, true), inverse, indices.shape());
    return mx::squeeze(y, -2);
  }
  auto h = nn::reluSquared((*fc1)(expanded, indices, false));
  return mx::squeeze((*fc2)(h, indices, false), -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c)
    : gate(std::make_shared<NemotronHMoEGate>(c)),
      switchMLP(std::make_shared<NemotronHSwitchMLP>(c.hiddenSize, c.moeIntermediateSize,
                                                     c.nRoutedExperts)) {
  registerModule("gate", gate);
  registerModule("switch_mlp", switchMLP);
  // The count acts as a switch: 1 or 2 shared experts both build a single MLP, whose width comes
  // from the configuration. A null sharedExperts means there is none.
  if (c.nSharedExperts.value_or(0) > 0) {
    sharedExperts =
        std::make_shared<NemotronHMLP>(c.hiddenSize, c.moeSharedExpertIntermediateSize, c.mlpBias);
    registerModule("shared_experts", sharedExperts);
  }
}

// Routes, runs the chosen experts and sums them by weight. The shared expert sees the same input
// and is added without a routing weight.
mx::array NemotronHMoE::operator()(const mx::array& x) {
  auto [indices, weights] = (*gate)(x);
  auto y = (*switchMLP)(x, indices);
  // The routing scores are float32, so the sum can be promoted; casting back keeps the expert
  // output's type for the rest of the network.
  y = mx::astype(weightedExpertSum(y, weights), y.dtype());
  return sharedExperts ? mx::add(y, (*sharedExperts)(x)) : y;
}

// Fills exactly one of the four mixer pointers. All kinds register under "mixer", so weight names
// do not depend on the layer kind.
NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& c, NemotronHBlockType type)
    : blockType(type), norm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon)) {
  registerModule("norm", norm);
  switch (type) {
    case NemotronHBlockType::mamba:
      mamba = std::make_shared<Mamba2Mixer>(mixerLayout(c));
      registerModule("mixer", mamba);
      break;
    case NemotronHBlockType::attention:
      attention = std::make_shared<NemotronHAttention>(c);
      registerModule("mixer", attention);
      break;
    case NemotronHBlockType::mlp:
      mlp = std::make_shared<NemotronHMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias);
      registerModule("mixer", mlp);
      break;
    case NemotronHBlockType::moe:
      moe = std::make_shared<NemotronHMoE>(c);
      registerModule("mixer", moe);
      break;
  }
}

// Pre-norm residual step: the mixer sees the normalized input, while the sum uses the original h.
// Each kind takes just the mask and cache it needs.
mx::array NemotronHBlock::operator()(const mx::array& h, const AttentionMaskMode& attentionMask,
                                     const std::optional<mx::array>& ssmMask, KVCache* cache) {
  auto x = (*norm)(h);
  switch (blockType) {
    case NemotronHBlockType::mamba:
      // The cast yields null for a null cache, so a pass without caches reaches the mixer with
      // none.
      return mx::add(h, (*mamba)(x, ssmMask, dynamic_cast<MambaCache*>(cache)));
    case NemotronHBlockType::attention:
      return mx::add(h, (*attention)(x, attentionMask, cache));
    case NemotronHBlockType::mlp:
      return mx::add(h, (*mlp)(x));
    case NemotronHBlockType::moe:
      break;
  }
  return mx::add(h, (*moe)(x));
}

namespace {

// Must agree with newCache and with the counting in the backbone constructor; a mismatch would
// shift cache entries onto the wrong layers.
bool holdsCache(NemotronHBlockType type) {
  return type == NemotronHBlockType::mamba || type == NemotronHBlockType::attention;
}

}  // namespace

// Creates the layers and works out where the first cache of each caching kind sits in the compact
// cache list.
NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c)
    : embeddings(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize)),
      normF(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon)) {
  int mambas = 0, attentions = 0;
  for (auto type : c.blockTypes()) {
    // Before the first attention layer only mamba layers can have taken entries, so their count is
    // its index, and the reverse holds for mamba. "MM-*" gives attention index 2 and mamba index
    // 0. The counters must be raised after these tests.
    if (type == NemotronHBlockType::attention && !firstAttentionCacheIndex)
      firstAttentionCacheIndex = mambas;
    if (type == NemotronHBlockType::mamba && !firstMambaCacheIndex)
      firstMambaCacheIndex = attentions;
    if (type == NemotronHBlockType::mamba) ++mambas;
    if (type == NemotronHBlockType::attention) ++attentions;
    layers.push_back(std::make_shared<NemotronHBlock>(c, type));
  }
  cachedLayers = mambas + attentions;
  registerModule("embeddings", embeddings);
  registerModules("layers", layers);
  registerModule("norm_f", normF);
}

// Prepares one mask per caching kind, then walks the layers, handing cache entries to those that
// hold one.
mx::array NemotronHBackbone::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  checkCacheCount(cache, static_cast<std::size_t>(cachedLayers));
  auto h = (*embeddings)(tokens);
  AttentionMaskMode attentionMask = AttentionMaskMode::none();
  // The mask is made once, before the loop, because attention layers update their caches as they
  // run. Without a cache the causal mask is still requested, from a null pointer.
  if (firstAttentionCacheIndex) {
    const KVCache* attentionCache = cache ? (*cache)[*firstAttentionCacheIndex].get() : nullptr;
    attentionMask = createAttentionMask(h, attentionCache);
  }
  std::optional<mx::array> ssmMask;
  // This mask comes from the cache itself, so a pass without caches leaves it empty.
  if (cache && firstMambaCacheIndex) {
    if (auto* first = dynamic_cast<MambaCache*>((*cache)[*firstMambaCacheIndex].get()))
      ssmMask = first->makeMask(h.shape(1));
  }
  // Counts cache entries, not layers: for "M-*E" the layers get entry 0, none, entry 1, none.
  std::size_t next = 0;
  for (const auto& layer : layers) {
    KVCache* layerCache = nullptr;
    if (cache && holdsCache(layer->blockType)) {
      const auto& entry = (*cache)[next++];
      layerCache = layer->blockType == NemotronHBlockType::mamba ? mambaCacheOf(entry, "NemotronH")
                                                                 : entry.get();
    }
    h = (*layer)(h, attentionMask, ssmMask, layerCache);
  }
  return (*normF)(h);
}

// With tied embeddings lmHead stays null and unregistered, and the call operator projects through
// the embedding matrix instead.
NemotronHModel::NemotronHModel(const NemotronHConfiguration& configuration)
    : configuration(configuration), backbone(std::make_shared<NemotronHBackbone>(configuration)) {
  registerModule("backbone", backbone);
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
    registerModule("lm_head", lmHead);
  }
  for (auto type : configuration.blockTypes()) {
    // A mamba layer is entered as 0 to keep the list parallel to newCache: "M*E" with 8 key-value
    // heads gives {0, 8}.
    if (type == NemotronHBlockType::mamba) kvHeads_.push_back(0);
    if (type == NemotronHBlockType::attention) kvHeads_.push_back(configuration.numKeyValueHeads);
  }
}

mx::array NemotronHModel::operator()(const mx::array& tokens,
                                     const std::optional<KVCacheList>& cache) {
  auto h = (*backbone)(tokens, cache);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

// Entries follow pattern order with no placeholders for MLP and expert layers, which is the
// indexing the backbone expects.
KVCacheList NemotronHModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (auto type : configuration.blockTypes()) {
    if (type == NemotronHBlockType::mamba) caches.push_back(std::make_shared<MambaCache>());
    if (type == NemotronHBlockType::attention) caches.push_back(makeAttentionKVCache(parameters));
  }
  return caches;
}

// Brings checkpoint tensors into the form of the registered modules: the output head is filtered
// according to tying, convolution weights are transposed, and per-expert tensors are stacked.
Weights NemotronHModel::sanitize(Weights weights) {
  weights = transposingConvolutionWeights(
      filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
  // Bounded by num_hidden_layers while the blocks come from the pattern, so the two counts have to
  // agree for all expert layers to be covered.
  for (int i = 0; i < configuration.numHiddenLayers; ++i) {
    const std::string prefix = "backbone.layers." + std::to_string(i) + ".mixer";
    // Tensors of the separate experts are gathered under switch_mlp, where up_proj becomes fc1 and
    // down_proj becomes fc2, matching the order in which NemotronHSwitchMLP applies them.
    stackExpertTensors(weights, prefix + ".experts", prefix + ".switch_mlp",
                       configuration.nRoutedExperts, {{"down_proj", "fc2"}, {"up_proj", "fc1"}},
                       kExpertWeightSuffix);
  }
  return weights;
}

std::vector<std::shared_ptr<nn::Module>> NemotronHModel::loraLayers() const {
  return {backbone->layers.begin(), backbone->layers.end()};
}

std::optional<ToolCallFormat> NemotronHModel::toolCallFormat() const {
  return ToolCallFormat::xmlFunction;
}

// Matches by substring, so a full name such as "backbone.layers.0.mixer.A_log" is recognized
// whatever its prefix.
std::function<bool(std::string_view name)> NemotronHModel::castPredicate() const {
  return [](std::string_view name) {
    return name.find("e_score_correction_bias") == std::string_view::npos &&
           name.find("A_log") == std::string_view::npos;
  };
}

}  // namespace VantrelLLM
