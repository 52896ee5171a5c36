/*
 * Builds and runs a decoder whose hidden state is a stack of several parallel copies, [inputs,
 * batch, length, hidden], not a single stream. The configuration's checks run first in the chain
 * of data, since the model indexes its lists by layer without further tests. In a forward pass the
 * embeddings are expanded into the stack, and each layer predicts the stack, runs attention and
 * the MLP on the active copy, and spreads the change over the others. The last layers own no
 * cache: they attend over keys and values that an earlier layer of their kind stored in the same
 * pass, so layers must run in order.
 */
#include "VantrelLLM/models/Gemma3nText.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/Gemma.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/GemmaConfigurationKeys.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/models/Gemma3Text.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

constexpr const char* kSliding = "sliding_attention";
constexpr const char* kFull = "full_attention";
// The type layerType reports for a configuration without "layer_types". newCache treats it like
// full attention, but it matches neither of the two kinds the cache-sharing map knows.
constexpr const char* kGlobal = "global_attention";

// Throws invalidConfiguration with the configuration's type name in front of the problem when the
// condition is false.
void require(bool condition, const std::string& problem) {
  if (!condition) {
    throw ModelFactoryError::invalidConfiguration(std::string(Gemma3nTextConfiguration::kTypeName) +
                                                  ": " + problem);
  }
}

// Searches layers 0 to end - 1 and gives -1 when the type does not occur there, so callers must
// test the result before indexing.
int firstIndexOf(const Gemma3nTextConfiguration& c, const std::string& type, int end) {
  for (int i = 0; i < end; ++i) {
    if (c.layerType(i) == type) return i;
  }
  return -1;
}

int lastIndexOf(const Gemma3nTextConfiguration& c, const std::string& type, int end) {
  for (int i = end - 1; i >= 0; --i) {
    if (c.layerType(i) == type) return i;
  }
  return -1;
}

// The cache each layer reads: its own before the first KV-shared layer, else the last earlier
// non-shared layer of its kind. Throws the map's errors.
std::vector<int> cacheSharingMap(const Gemma3nTextConfiguration& c) {
  // With 10 layers, 4 of them shared, and every third layer full (2, 5, 8), firstShared is 6,
  // lastFull 5 and lastSliding 4. Layers 0 to 5 then map to themselves, layers 6, 7 and 9 to 4,
  // and layer 8 to 5.
  const int n = c.numHiddenLayers;
  const int firstShared = n - c.numKvSharedLayers;
  // A kind absent before the shared layers yields -1, which max turns into 0 to keep the index
  // valid. checkConstructionLimits refuses configurations in which that fallback could be used.
  const int lastFull = std::max(lastIndexOf(c, kFull, firstShared), 0);
  const int lastSliding = std::max(lastIndexOf(c, kSliding, firstShared), 0);
  std::vector<int> map(n);
  for (int i = 0; i < n; ++i) {
    if (i < firstShared) {
      map[i] = i;
    } else if (c.layerType(i) == kFull) {
      map[i] = lastFull;
    } else if (c.layerType(i) == kSliding) {
      map[i] = lastSliding;
    } else {
      // Reached for shared layers alone: an unknown type in an earlier layer passes here and is
      // refused by newCache instead.
      throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + c.layerType(i));
    }
  }
  return map;
}

int slidingWindowOf(const Gemma3nTextConfiguration& c) {
  // A window below 1 counts as 4096. The sliding caches and the sliding mask both take their
  // window from here, which keeps them in agreement.
  return c.slidingWindow >= 1 ? c.slidingWindow : 4096;
}

// Selects entries begin to end - 1 along the first axis and keeps the other axes whole; on the
// hidden stack this picks a run of the parallel copies.
mx::array copyRange(const mx::array& x, int begin, int end) {
  auto start = mx::Shape(x.ndim(), 0);
  auto stop = x.shape();
  start[0] = begin;
  stop[0] = end;
  return mx::slice(x, start, stop);
}

}  // namespace

const ConfigurationKeys<Gemma3nTextConfiguration>& Gemma3nTextConfiguration::keys() {
  using C = Gemma3nTextConfiguration;
  // Built once, on the first call, and used for both decoding and encoding, so a key added here
  // takes part in both. "layer_types" is optional here because null is accepted; decode checks
  // separately that the key is present.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::numHiddenLayers, &C::numHiddenLayers)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .required(llamaKeys::numAttentionHeads, &C::numAttentionHeads)
                            .required(llamaKeys::headDim, &C::headDim)
                            .required(llamaKeys::rmsNormEps, &C::rmsNormEps)
                            .required(llamaKeys::vocabSize, &C::vocabSize)
                            .required(llamaKeys::numKeyValueHeads, &C::numKeyValueHeads)
                            .required("num_kv_shared_layers", &C::numKvSharedLayers)
                            .optional("query_pre_attn_scalar", &C::queryPreAttnScalar)
                            .required("vocab_size_per_layer_input", &C::vocabSizePerLayerInput)
                            .required("sliding_window", &C::slidingWindow)
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required("rope_local_base_freq", &C::ropeLocalBaseFreq)
                            .required(llamaKeys::ropeTheta, &C::ropeTheta)
                            .required("final_logit_softcapping", &C::finalLogitSoftcapping)
                            .optional("layer_types", &C::layerTypes)
                            .optional("activation_sparsity_pattern", &C::activationSparsityPattern)
                            .required("hidden_size_per_layer_input", &C::hiddenSizePerLayerInput)
                            .required("altup_num_inputs", &C::altupNumInputs)
                            .optional("altup_coef_clip", &C::altupCoefClip)
                            .required("altup_correct_scale", &C::altupCorrectScale)
                            .required("altup_active_idx", &C::altupActiveIdx)
                            .required("laurel_rank", &C::laurelRank)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .optional("sliding_window_pattern", &C::slidingWindowPattern)
                            .optional(gemmaKeys::hiddenActivation, &C::hiddenActivation);
  return k;
}

Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const json::Decoder& decoder) {
  const auto container = textConfigurationContainer(decoder);
  // "layer_types" may be null but not missing: the required form fails with keyNotFound.
  if (!container.contains("layer_types"))
    container.required<std::vector<std::string>>("layer_types");
  return keys().decode(container);
}

void Gemma3nTextConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

std::string Gemma3nTextConfiguration::layerType(int layer) const {
  // Without the list no layer counts as sliding or full, so checkConstructionLimits refuses such a
  // configuration. With it, the layer number is used as an index directly and must lie within the
  // list.
  if (!layerTypes) return kGlobal;
  return (*layerTypes)[layer];
}

nn::GELU::Approximation Gemma3nTextConfiguration::activation() const {
  return geluActivation(hiddenActivation, nn::GELU::Approximation::tanh, std::string(kTypeName));
}

void Gemma3nTextConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  const int n = numHiddenLayers;
  // The layer count is bounded first because the checks below multiply by it and walk the layers
  // with it.
  require(n >= 1 && n <= kMaximumDecoderLayers,
          "num_hidden_layers must be between 1 and " + std::to_string(kMaximumDecoderLayers));
  checkLayerTypes(layerTypes, n, context);
  // A count equal to the number of layers passes here but fails the last check of this method,
  // which needs a sliding and a full layer ahead of the shared ones. At least two layers therefore
  // own a cache.
  require(numKvSharedLayers >= 0 && numKvSharedLayers <= n,
          "num_kv_shared_layers must be between 0 and num_hidden_layers");
  // A single value serves all layers; otherwise the list may be longer than the layer count but
  // not shorter, since Gemma3nMLP looks its width up by layer number.
  require(intermediateSize.values.size() == 1 ||
              intermediateSize.values.size() >= static_cast<std::size_t>(n),
          "intermediate_size needs one value or one per layer");
  // Every weight matrix stays addressable: sides within 32 bits, at most 2^40 elements.
  const auto fits = [](std::int64_t rows, std::int64_t columns) {
    // The sides are tested before the product is formed: two sides below 2^31 multiply to less
    // than 2^62, so the 64-bit product cannot overflow.
    constexpr std::int64_t side = std::numeric_limits<std::int32_t>::max();
    return rows >= 1 && columns >= 1 && rows <= side && columns <= side &&
           rows * columns <= (std::int64_t{1} << 40);
  };
  for (auto width : intermediateSize.values) {
    // Raising the hidden size to at least 1 keeps a bad hidden size from being reported as a bad
    // intermediate size; the hidden size itself goes to the layout check below.
    require(width >= 1 && fits(width, std::max(hiddenSize, 1)),
            "intermediate_size must be positive and not too large");
  }
  // One side holds the per-layer widths of all layers together, widened to 64 bits before
  // multiplying. Taking the larger of the vocabulary and the hidden size covers both the per-layer
  // embedding and the projection from the hidden state. For 30 layers of width 256 and 262144
  // tokens, that is 7680 columns and about 2^31 elements, well under 2^40.
  require(hiddenSizePerLayerInput >= 1 && vocabSizePerLayerInput >= 1 &&
              fits(std::int64_t{std::max(n, 1)} * hiddenSizePerLayerInput,
                   std::max(vocabSizePerLayerInput, hiddenSize)),
          "the per-layer input sizes must be positive and not too large");
  require(laurelRank >= 1 && fits(laurelRank, std::max(hiddenSize, 1)),
          "laurel_rank must be positive and not too large");
  if (activationSparsityPattern) {
    require(activationSparsityPattern->size() >= static_cast<std::size_t>(n),
            "activation_sparsity_pattern needs one value per layer");
    for (float s : *activationSparsityPattern) {
      // The MLP computes erfinv(2s - 1), which is infinite at s = 1, so 1 is excluded. A value of
      // 0 is allowed because the MLP then skips the cutoff. NaN fails both comparisons and is
      // refused too.
      require(s >= 0 && s < 1, "activation_sparsity_pattern values must be in [0, 1)");
    }
  }
  // The prediction coefficients hold the cube of this number of weights, which the bound of 64
  // limits to 262144.
  require(altupNumInputs >= 1 && altupNumInputs <= 64, "altup_num_inputs must be between 1 and 64");
  // The active index selects an entry on the first axis of the hidden stack, so it must be smaller
  // than the stack's size.
  require(altupActiveIdx >= 0 && altupActiveIdx < altupNumInputs,
          "altup_active_idx must be below altup_num_inputs");
  // The helper takes an optional float, so the 0 merely stands for "present"; the content of the
  // scaling map plays no part.
  refusePresent(ropeScaling ? std::optional<float>(0) : std::nullopt, "rope_scaling", context);
  // Called for its error on an unsupported activation name; the result is discarded.
  activation();
  // The shapes the shared layout checks (heads, widths, vocabulary).
  DecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = n;
  // The layout has room for one width, so the first stands in for the list; the loop above has
  // already checked the others. This layout serves the check alone and is dropped afterwards.
  layout.intermediateSize = static_cast<int>(intermediateSize.values.front());
  layout.attentionHeads = numAttentionHeads;
  layout.kvHeads = numKeyValueHeads;
  layout.headDim = headDim;
  layout.vocabularySize = vocabSize;
  layout.rmsNormEps = rmsNormEps;
  layout.rope = [dims = headDim, base = ropeTheta] {
    return initializeRope(dims, base, false, std::nullopt, std::nullopt);
  };
  layout.check(context);
  // The cache-sharing map, and the two mask sources among the layers that own a cache.
  const int firstShared = n - numKvSharedLayers;
  // Both searches cover all layers, shared ones included, so that a kind missing altogether gets
  // its own message, distinct from a kind that first appears too late.
  const int firstSliding = firstIndexOf(*this, kSliding, n);
  if (firstSliding < 0) {
    throw ModelFactoryError::invalidConfiguration(
        "Layer type 'sliding_attention' not found in layer_types");
  }
  const int firstFull = firstIndexOf(*this, kFull, n);
  if (firstFull < 0) {
    throw ModelFactoryError::invalidConfiguration(
        "Layer type 'full_attention' not found in layer_types");
  }
  // Run for its error on unknown types among the shared layers; the model builds its own map
  // later.
  cacheSharingMap(*this);
  // The forward pass derives its two masks from the caches of these two layers, and the cache list
  // ends at the first shared layer. The condition also guarantees that each shared layer finds a
  // source of its own kind.
  require(firstSliding < firstShared && firstFull < firstShared,
          "the first sliding and the first full layer must come before the KV-shared layers");
}

Gemma3nTextLaurelBlock::Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config)
    : linearLeft(std::make_shared<nn::Linear>(config.hiddenSize, config.laurelRank, false)),
      linearRight(std::make_shared<nn::Linear>(config.laurelRank, config.hiddenSize, false)),
      postLaurelNorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)) {
  registerModule("linear_left", linearLeft);
  registerModule("linear_right", linearRight);
  registerModule("post_laurel_norm", postLaurelNorm);
}

// The input passes through a bottleneck of laurelRank channels, is normalised and is added back to
// itself. The result thus already contains the input, which matters to the decoder layer that sums
// it with the attention branch.
mx::array Gemma3nTextLaurelBlock::operator()(const mx::array& x) {
  return x + (*postLaurelNorm)((*linearRight)((*linearLeft)(x)));
}

// The projections read numHeads, numKVHeads and headDim, and rope reads isSliding, so those
// members must be declared ahead of them in the class. Sliding layers rotate with the local base,
// the others with ropeTheta. KV-shared layers also build and register key and value projections,
// although their forward pass returns before reaching them.
Gemma3nAttention::Gemma3nAttention(const Gemma3nTextConfiguration& config, int layerIdx)
    : isSliding(config.layerType(layerIdx) == kSliding),
      numHeads(config.numAttentionHeads),
      numKVHeads(config.numKeyValueHeads),
      headDim(config.headDim),
      layerIdx(layerIdx),
      isKvSharedLayer(layerIdx >= config.numHiddenLayers - config.numKvSharedLayers),
      qProj(std::make_shared<nn::Linear>(config.hiddenSize, numHeads * headDim, false)),
      kProj(std::make_shared<nn::Linear>(config.hiddenSize, numKVHeads * headDim, false)),
      vProj(std::make_shared<nn::Linear>(config.hiddenSize, numKVHeads * headDim, false)),
      oProj(std::make_shared<nn::Linear>(numHeads * headDim, config.hiddenSize, false)),
      qNorm(std::make_shared<nn::RMSNorm>(headDim, config.rmsNormEps)),
      kNorm(std::make_shared<nn::RMSNorm>(headDim, config.rmsNormEps)),
      vNorm(std::make_shared<RMSNoScale>(config.rmsNormEps)),
      rope(initializeRope(headDim, isSliding ? config.ropeLocalBaseFreq : config.ropeTheta, false,
                          std::nullopt, std::nullopt)) {
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
  registerModule("v_norm", vNorm);
}

mx::array Gemma3nAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       KVCache* cache, const Gemma3nSharedKV* shared,
                                       std::optional<Gemma3nSharedKV>* produced) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Splitting into [B, L, heads, headDim] before the norm makes it work per head; the transpose to
  // [B, heads, L, headDim] follows for rotation and attention.
  auto queries = (*qNorm)(mx::reshape((*qProj)(x), {B, L, -1, headDim}));
  // The step's positions: those the source layer started at, or this cache's before its update.
  const std::optional<RoPEOffset> offset = shared  ? shared->offset
                                           : cache ? std::optional(cache->ropeOffset())
                                                   : std::nullopt;
  queries = applyRotaryPosition(*rope, mx::transpose(queries, {0, 2, 1, 3}), offset);
  // Undoes the head split: [B, heads, L, headDim] goes back to [B, L, heads * headDim] and is then
  // projected to the hidden size.
  auto finish = [&](const mx::array& out) {
    return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
  };
  // A shared layer contributes its own queries only. They were rotated with the source's offset,
  // which must match the rotation already applied to the stored keys.
  if (shared) return finish(attendSharedKV(queries, shared->state, scale, mask));

  auto keys = (*kNorm)(mx::reshape((*kProj)(x), {B, L, -1, headDim}));
  keys = applyRotaryPosition(*rope, mx::transpose(keys, {0, 2, 1, 3}), offset);
  // Values are normalised per head like the keys but not rotated, since position enters through
  // the product of queries and keys.
  auto values =
      mx::transpose((*vNorm)(mx::reshape((*vProj)(x), {B, L, -1, headDim})), {0, 2, 1, 3});
  // Without a place to store the state, no later layer reuses it, so the cache update and the
  // attention happen in one call. Otherwise the cache is updated first and its result kept for the
  // later layers.
  if (!produced) {
    return finish(attentionWithCacheUpdate(queries, keys, values, cache, scale, mask));
  }
  // Later layers attend over exactly what this layer's cache returns for the step.
  *produced = Gemma3nSharedKV{storeSharedKV(cache, keys, values), offset};
  return finish(attendSharedKV(queries, (*produced)->state, scale, mask));
}

Gemma3nMLP::Gemma3nMLP(const Gemma3nTextConfiguration& config, int layerIdx)
    : hiddenSize(config.hiddenSize),
      intermediateSize(static_cast<int>(config.intermediateSize[layerIdx])),
      activationSparsity(
          config.activationSparsityPattern ? (*config.activationSparsityPattern)[layerIdx] : 0.0f),
      approximation(config.activation()),
      gateProj(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)),
      upProj(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)),
      downProj(std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false)) {
  // The multiplier is the standard normal quantile of the sparsity. For 0.95 the argument is 0.9,
  // erfinv gives about 1.163, and times sqrt(2) that is about 1.645, so roughly 5% of normally
  // distributed gate values would exceed the cutoff. For 0 the quantile would be minus infinity,
  // hence the member stays empty.
  if (activationSparsity > 0) {
    stdMultiplier = mx::multiply(mx::array(std::sqrt(2.0f)),
                                 mx::erfinv(mx::array(2.0f * activationSparsity - 1.0f)));
    // MLX is lazy: evaluating here stores the finished number, so forward passes do not carry its
    // computation in their graphs.
    mx::eval(*stdMultiplier);
  }
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

mx::array Gemma3nMLP::operator()(const mx::array& x) {
  // Both projections read the same input; the results come in the order of the list, gate first
  // and up second.
  const auto gateUp = jointLinear(x, {gateProj.get(), upProj.get()});
  auto gate = gateUp[0];
  // Mean and population deviation are taken over the channels of each position. With mean 0.2,
  // deviation 1 and multiplier 1.645 the cutoff is 1.845: a gate value of 2.0 becomes 0.155 and
  // one of 1.0 becomes 0.
  if (stdMultiplier) {
    const auto mean = mx::mean(gate, -1, true);
    const auto deviation = mx::std(gate, -1, true, 0);
    const auto cutoff = mean + deviation * mx::astype(*stdMultiplier, deviation.dtype());
    gate = mx::maximum(gate - cutoff, mx::array(0.0f, gate.dtype()));
  }
  return (*downProj)(Gemma::geluGated(gate, gateUp[1], approximation));
}

Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& config)
    : numInputs(config.altupNumInputs),
      activeIdx(config.altupActiveIdx),
      coefClip(config.altupCoefClip),
      correctOutputScale(mx::zeros({config.hiddenSize}, mx::float32)),
      correctionCoefs(std::make_shared<nn::Linear>(numInputs, numInputs, false)),
      predictionCoefs(std::make_shared<nn::Linear>(numInputs, numInputs * numInputs, false)),
      modalityRouter(std::make_shared<nn::Linear>(config.hiddenSize, numInputs, false)),
      routerNorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      routerInputScale(mx::array(1.0f / static_cast<float>(config.hiddenSize))) {
  // The output scale is zero until weights are loaded over it. routerInputScale is not registered:
  // it is a constant, 1 / hiddenSize, and not a tensor expected from the checkpoint.
  registerParameter("correct_output_scale", correctOutputScale);
  registerModule("correction_coefs", correctionCoefs);
  registerModule("prediction_coefs", predictionCoefs);
  registerModule("modality_router", modalityRouter);
  registerModule("router_norm", routerNorm);
}

// Gives one value per parallel copy for each position, [B, L, numInputs], kept within -1 to 1 by
// tanh. The float32 result makes the coefficient products in predict and correct run in float32
// even for a half-precision model.
mx::array Gemma3nAltUp::computeRouterModalities(const mx::array& x) {
  const auto inputs = (*routerNorm)(x)*mx::astype(routerInputScale, routerNorm->weight.dtype());
  return mx::tanh(mx::astype((*modalityRouter)(inputs), mx::float32));
}

// Returns a clipped float32 version and leaves the layer's own weight unchanged. The callers
// multiply by its transpose instead of calling the layer, as otherwise the clip would not apply;
// the weight must therefore be a plain [outputs, inputs] matrix.
mx::array Gemma3nAltUp::coefficients(const nn::Linear& layer) const {
  auto coefs = mx::astype(layer.weight, mx::float32);
  if (coefClip) coefs = mx::clip(coefs, mx::array(-*coefClip), mx::array(*coefClip));
  return coefs;
}

mx::array Gemma3nAltUp::predict(const mx::array& x) {
  const auto modalities = computeRouterModalities(mx::take(x, activeIdx, 0));
  auto shape = modalities.shape();
  shape.pop_back();
  shape.push_back(numInputs);
  shape.push_back(numInputs);
  // The router's output turns into a numInputs by numInputs matrix per position. Row k holds the
  // weights that build output k: with 4 inputs, value 6 of the 16 is the weight of input 2 in
  // output 1.
  auto all =
      mx::reshape(mx::matmul(modalities, mx::transpose(coefficients(*predictionCoefs))), shape);
  // The swap puts the source copy on the rows, as the product below needs: [B, L, hidden, inputs]
  // times [B, L, inputs, inputs]. Both matrix axes have the same size, so leaving it out would
  // raise no shape error but mix the copies wrongly.
  all = mx::swapaxes(all, -1, -2);
  const auto xf = mx::astype(x, mx::float32);
  auto predictions = mx::matmul(mx::transpose(xf, {1, 2, 3, 0}), all);
  predictions = mx::transpose(predictions, {3, 0, 1, 2});
  // The product is a change on top of the input, so zero coefficients leave the stack as it was.
  // The sum is formed in float32 and narrowed last.
  return mx::astype(predictions + xf, x.dtype());
}

mx::array Gemma3nAltUp::correct(const mx::array& predictions, const mx::array& activated) {
  const auto modalities = computeRouterModalities(activated);
  // Adding 1 makes a zero coefficient mean that the copy receives the change in full; a
  // coefficient of 0.25 gives 1.25 times the change.
  auto all =
      mx::matmul(modalities, mx::transpose(coefficients(*correctionCoefs))) + mx::array(1.0f);
  // The change is what the layer's work added to the predicted active copy. All copies receive
  // this same difference, each with its own factor per position.
  const auto innovation = activated - mx::take(predictions, activeIdx, 0);
  // [B, L, inputs] becomes [inputs, B, L, 1], which broadcasts over the hidden channels and lines
  // up with the stack's first axis.
  all = mx::expand_dims(mx::transpose(all, {2, 0, 1}), -1);
  const auto corrected = mx::expand_dims(innovation, 0) * all + predictions;
  return mx::astype(corrected, activated.dtype());
}

Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int layerIdx)
    : activeIdx(config.altupActiveIdx),
      correctScale(config.altupCorrectScale),
      selfAttn(std::make_shared<Gemma3nAttention>(config, layerIdx)),
      mlp(std::make_shared<Gemma3nMLP>(config, layerIdx)),
      inputLayernorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      postAttentionLayernorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      preFeedforwardLayernorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      postFeedforwardLayernorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      altup(std::make_shared<Gemma3nAltUp>(config)),
      laurel(std::make_shared<Gemma3nTextLaurelBlock>(config)),
      perLayerInputGate(
          std::make_shared<nn::Linear>(config.hiddenSize, config.hiddenSizePerLayerInput, false)),
      perLayerProjection(
          std::make_shared<nn::Linear>(config.hiddenSizePerLayerInput, config.hiddenSize, false)),
      postPerLayerInputNorm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)) {
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayernorm);
  registerModule("post_attention_layernorm", postAttentionLayernorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayernorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayernorm);
  registerModule("altup", altup);
  registerModule("laurel", laurel);
  registerModule("per_layer_input_gate", perLayerInputGate);
  registerModule("per_layer_projection", perLayerProjection);
  registerModule("post_per_layer_input_norm", postPerLayerInputNorm);
}

mx::array Gemma3nDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                          KVCache* cache, const mx::array& perLayerInput,
                                          const Gemma3nSharedKV* shared,
                                          std::optional<Gemma3nSharedKV>* produced) {
  // Attention and the MLP see the active copy of the prediction, not of the incoming stack; the
  // full prediction is kept because correct needs it as its base.
  const auto predictions = altup->predict(x);
  const auto active = mx::take(predictions, activeIdx, 0);
  const auto normed = (*inputLayernorm)(active);
  // The low-rank branch runs beside attention on the same normalised input, not after it.
  const auto laurelOut = (*laurel)(normed);
  const auto attn = (*postAttentionLayernorm)((*selfAttn)(normed, mask, cache, shared, produced));
  const auto attnGated = active + attn;
  // Two branches that each carry the residual are summed, and the factor 1 / sqrt(2), about 0.707,
  // limits the growth: two values of 1 give 1.41 instead of 2.
  const auto attnLaurel = (attnGated + laurelOut) * mx::rsqrt(mx::array(2.0f, active.dtype()));
  const auto ffw = (*postFeedforwardLayernorm)((*mlp)((*preFeedforwardLayernorm)(attnLaurel)));
  const auto activated = attnLaurel + ffw;
  auto corrected = altup->correct(predictions, activated);
  const int n = corrected.shape(0);
  // The per-layer input below goes to the copies after the first, so with a single copy there is
  // nothing left to do.
  if (n < 2) return corrected;
  // A working value taken from the corrected active copy; scaling and gating it do not alter the
  // stack itself.
  auto first = mx::take(corrected, activeIdx, 0);
  if (correctScale) first = first * mx::astype(altup->correctOutputScale, first.dtype());
  // The hidden state is reduced to the per-layer width, and its GELU gates this layer's token
  // features element by element, so both factors must be [B, L, hiddenSizePerLayerInput].
  first = nn::geluApproximate((*perLayerInputGate)(first)) * perLayerInput;
  first = (*postPerLayerInputNorm)((*perLayerProjection)(first));
  // Copy 0 is passed on untouched, and the same addition is broadcast over copies 1 to n - 1. The
  // first part must stay in front, since later layers address the copies by position.
  return mx::concatenate(
      {copyRange(corrected, 0, 1), copyRange(corrected, 1, n) + mx::expand_dims(first, 0)}, 0);
}

Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& config)
    : config(config),
      firstKvSharedLayerIdx(config.numHiddenLayers - config.numKvSharedLayers),
      firstSlidingIdx(firstIndexOf(config, kSliding, config.numHiddenLayers)),
      firstFullIdx(firstIndexOf(config, kFull, config.numHiddenLayers)),
      layerIdxToCacheIdx(cacheSharingMap(config)),
      embedTokens(std::make_shared<nn::Embedding>(config.vocabSize, config.hiddenSize)),
      embedTokensPerLayer(std::make_shared<nn::Embedding>(
          config.vocabSizePerLayerInput, config.numHiddenLayers * config.hiddenSizePerLayerInput)),
      perLayerModelProjection(std::make_shared<nn::Linear>(
          config.hiddenSize, config.numHiddenLayers * config.hiddenSizePerLayerInput, false)),
      perLayerProjectionNorm(
          std::make_shared<nn::RMSNorm>(config.hiddenSizePerLayerInput, config.rmsNormEps)),
      norm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      sharesItsKeys_(config.numHiddenLayers, false) {
  for (int i = 0; i < config.numHiddenLayers; ++i) {
    layers.push_back(std::make_shared<Gemma3nDecoderLayer>(config, i));
    // Marks the layers whose keys and values are reused, so that the forward pass gives a storage
    // slot to these and not to the rest. In a model where layers 6 to 9 map to 4 and 5, just 4 and
    // 5 are marked.
    if (i >= firstKvSharedLayerIdx) sharesItsKeys_[layerIdxToCacheIdx[i]] = true;
  }
  // Copy 0 is the embedding itself, so there is one projection fewer than there are copies, and
  // copy k uses entry k - 1 of both lists.
  for (int k = 1; k < config.altupNumInputs; ++k) {
    altupProjections.push_back(
        std::make_shared<nn::Linear>(config.hiddenSize, config.hiddenSize, false));
    altupUnembedProjections.push_back(
        std::make_shared<nn::Linear>(config.hiddenSize, config.hiddenSize, false));
  }
  // These names form the parameter paths and must match the keys sanitize produces, such as
  // "language_model.embed_tokens".
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("embed_tokens_per_layer", embedTokensPerLayer);
  registerModule("per_layer_model_projection", perLayerModelProjection);
  registerModule("per_layer_projection_norm", perLayerProjectionNorm);
  registerModules("altup_projections", altupProjections);
  registerModules("altup_unembed_projections", altupUnembedProjections);
  registerModule("norm", norm);
}

mx::array Gemma3nLanguageModel::getPerLayerInputs(const mx::array& ids) {
  // The per-layer table can be smaller than the main vocabulary, so ids outside it look up row 0
  // instead of reading past its end. With 262144 rows, id 262150 is treated as 0 here while the
  // main embedding still sees the original id.
  const auto inside =
      mx::logical_and(mx::greater_equal(ids, mx::array(0, ids.dtype())),
                      mx::less(ids, mx::array(config.vocabSizePerLayerInput, ids.dtype())));
  const auto tokens = mx::where(inside, ids, mx::zeros_like(ids));
  auto e = (*embedTokensPerLayer)(tokens);
  // The factor is a float32 array, which would widen a half-precision embedding; the cast restores
  // its type.
  e = mx::astype(e * mx::array(std::sqrt(static_cast<float>(config.hiddenSizePerLayerInput))),
                 e.dtype());
  auto shape = ids.shape();
  shape.push_back(config.numHiddenLayers);
  shape.push_back(config.hiddenSizePerLayerInput);
  // The lookup returns the features of all layers side by side; the reshape gives [B, L, layers,
  // width], from which the forward pass takes one layer on axis 2.
  return mx::reshape(e, shape);
}

mx::array Gemma3nLanguageModel::projectPerLayerInputs(const mx::array& h,
                                                      const mx::array& perLayerInputs) {
  // Scales by 1 / sqrt(hiddenSize), about 0.0221 for a hidden size of 2048.
  const auto scale =
      mx::astype(mx::array(std::pow(static_cast<float>(config.hiddenSize), -0.5f)), h.dtype());
  auto proj = (*perLayerModelProjection)(h)*scale;
  auto shape = h.shape();
  shape.pop_back();
  shape.push_back(config.numHiddenLayers);
  shape.push_back(config.hiddenSizePerLayerInput);
  // The reshape must come before the norm, so that each layer's slice is normalised separately and
  // not together with those of the other layers.
  proj = (*perLayerProjectionNorm)(mx::reshape(proj, shape));
  // Averages the part derived from the hidden state with the part looked up by token, using 1 /
  // sqrt(2) as the factor.
  return (proj + perLayerInputs) * mx::array(0.7071067811865476, h.dtype());
}

// Rescales each copy, position by position, to the root mean square of the first: with 2 for the
// first and 0.5 for a copy, the copy is multiplied by 4. The first is stacked unchanged as entry
// 0, and the copies follow in their given order.
mx::array Gemma3nLanguageModel::matchMagnitudes(const mx::array& first,
                                                std::vector<mx::array> copies) const {
  const auto magnitude = [](const mx::array& x) {
    return mx::sqrt(mx::mean(mx::square(x), -1, true));
  };
  const auto target = magnitude(first);
  const auto epsilon = mx::array(std::numeric_limits<float>::min(), first.dtype());
  std::vector<mx::array> all = {first};
  for (auto& copy : copies) {
    all.push_back(copy * target / mx::maximum(magnitude(copy), epsilon));
  }
  return mx::stack(all, 0);
}

mx::array Gemma3nLanguageModel::operator()(const mx::array& ids,
                                           const std::optional<KVCacheList>& cache) {
  // The list holds caches for the layers before the first shared one, not for all layers.
  checkCacheCount(cache, static_cast<std::size_t>(firstKvSharedLayerIdx));
  auto embedded = (*embedTokens)(ids);
  const auto h0 = mx::astype(embedded * mx::array(std::sqrt(static_cast<float>(config.hiddenSize))),
                             embedded.dtype());
  const auto perLayerInputs = projectPerLayerInputs(h0, getPerLayerInputs(ids));
  // Gives null without a cache list or for an index outside it, so the same code serves passes
  // with and without caches.
  auto cacheAt = [&](int index) -> KVCache* {
    return cache && index >= 0 && index < static_cast<int>(cache->size()) ? (*cache)[index].get()
                                                                          : nullptr;
  };
  // One mask per kind is built from the first layer of that kind and used for the rest. This must
  // precede the loop, because running the layers advances the caches and the masks would then
  // describe the wrong positions.
  const auto fullMask = createAttentionMask(h0, cacheAt(firstFullIdx));
  const auto slidingMask =
      createAttentionMask(h0, cacheAt(firstSlidingIdx), slidingWindowOf(config));

  std::vector<mx::array> copies;
  for (const auto& projection : altupProjections) {
    copies.push_back(mx::astype((*projection)(h0), h0.dtype()));
  }
  auto hidden = matchMagnitudes(h0, std::move(copies));

  // One slot per layer, filled by the marked source layers during this pass. The vector is not
  // resized afterwards, so the pointers into it stay valid while the layers run.
  std::vector<std::optional<Gemma3nSharedKV>> sharedStates(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const int source = layerIdxToCacheIdx[i];
    const bool shares = static_cast<int>(i) >= firstKvSharedLayerIdx;
    const auto* shared = shares && sharedStates[source] ? &*sharedStates[source] : nullptr;
    // A source has a lower number than its readers and is marked in the constructor, so its slot
    // is filled by now; an empty one means the map and the marks disagree.
    if (shares && !shared) runtime::fatal("a KV-shared layer before its source layer");
    const auto perLayer = mx::take(perLayerInputs, static_cast<int>(i), 2);
    const auto& mask = config.layerType(static_cast<int>(i)) == kFull ? fullMask : slidingMask;
    // A shared layer gets no cache, which keeps the source's cache from being updated twice in a
    // step. For the other layers the map gives their own number, so source equals i.
    hidden = (*layers[i])(hidden, mask, shares ? nullptr : cacheAt(source), perLayer, shared,
                          sharesItsKeys_[i] ? &sharedStates[i] : nullptr);
  }

  const int n = hidden.shape(0);
  // Copy 0 sets the magnitude the others are brought to after their projections, mirroring the
  // expansion before the loop; the mean over the first axis then folds the stack into one hidden
  // state.
  const auto top = mx::take(hidden, 0, 0);
  std::vector<mx::array> unembedded;
  for (int k = 1; k < n; ++k) {
    unembedded.push_back(
        mx::astype((*altupUnembedProjections[k - 1])(mx::take(hidden, k, 0)), h0.dtype()));
  }
  hidden = matchMagnitudes(top, std::move(unembedded));
  const auto h = (*norm)(mx::mean(hidden, 0));
  // The token embedding also serves as the output projection, so there is no separate head to
  // load.
  return Gemma::softcap(embedTokens->asLinear(h), config.finalLogitSoftcapping);
}

Gemma3nTextModel::Gemma3nTextModel(const Gemma3nTextConfiguration& config)
    : config(config), languageModel(std::make_shared<Gemma3nLanguageModel>(config)) {
  registerModule("language_model", languageModel);
}

mx::array Gemma3nTextModel::operator()(const mx::array& tokens,
                                       const std::optional<KVCacheList>& cache) {
  return (*languageModel)(tokens, cache);
}

KVCacheList Gemma3nTextModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  // Entry i belongs to layer i, and the list stops before the first shared layer; the forward pass
  // relies on both.
  for (int i = 0; i < languageModel->firstKvSharedLayerIdx; ++i) {
    const auto type = config.layerType(i);
    if (type == kFull || type == kGlobal) {
      caches.push_back(makeAttentionKVCache(parameters));
    } else if (type == kSliding) {
      caches.push_back(makeSlidingWindowKVCache(parameters, slidingWindowOf(config)));
    } else {
      throw KVCacheError("Unknown layer type: " + type + " for layer " + std::to_string(i));
    }
  }
  return caches;
}

PrepareResult Gemma3nTextModel::prepare(const LMInput& input, const KVCacheList&,
                                        const std::optional<LMOutput::State>&,
                                        const PrefillParameters&) {
  // The whole prompt is handed back as remaining tokens without running the model, so the cache
  // and the prefill settings are not used here. An empty prompt takes the common path for that
  // case.
  if (input.text.tokens.size() == 0) return emptyPromptPreparation();
  return PrepareResult::tokens(input.text);
}

Weights Gemma3nTextModel::sanitize(Weights weights) {
  const std::string multimodal = "model.language_model.";
  const std::string prefix = "language_model.";
  Weights kept;
  for (auto& [key, value] : weights) {
    // Turns "model.language_model.norm.weight" into "language_model.norm.weight". Keys already in
    // the short form are kept as they are, and those with neither prefix are dropped, such as the
    // tensors of other parts of a multimodal checkpoint.
    if (key.starts_with(multimodal)) {
      kept.insert_or_assign(prefix + key.substr(multimodal.size()), std::move(value));
    } else if (key.starts_with(prefix)) {
      kept.insert_or_assign(key, std::move(value));
    }
  }
  // Must follow the renaming, because it looks the embedding up under the short name. It brings
  // the table to the configured vocabulary, which also sets the number of logits.
  trimRows(kept, {"language_model.embed_tokens"}, config.vocabSize);
  return kept;
}

// The list shares ownership of the decoder layers with the model, so changes made through it act
// on the model itself.
std::vector<std::shared_ptr<nn::Module>> Gemma3nTextModel::loraLayers() const {
  return {languageModel->layers.begin(), languageModel->layers.end()};
}

}  // namespace VantrelLLM
