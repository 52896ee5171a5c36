/*
 * Token ids are embedded and scaled, run through a stack of decoder layers, normed and turned into
 * soft-capped logits. Trailing KV-shared layers own no keys, values or cache: an earlier layer of
 * the same type leaves its step's keys, values and rotary offset in a per-call slot, and the later
 * layer reads them, so layers must run in index order. Which layer feeds which comes from
 * previousKvs, and the constructors, cache list and weight conversion all rely on the same first
 * shared index. checkConstructionLimits has to pass before a model is built, because constructors
 * index and multiply configuration values without checking them again.
 */
#include "VantrelLLM/models/Gemma4Text.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/Gemma.h"
#include "VantrelCommon/model/LogitSoftcap.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/GemmaConfigurationKeys.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "nn/Activations.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

constexpr const char* kSliding = "sliding_attention";
constexpr const char* kFull = "full_attention";
// The norms of the decoder layers and the compiled residual norm use this epsilon.
constexpr float kLayerNormEps = 1e-6f;

void require(bool condition, const std::string& problem) {
  if (!condition) {
    throw ModelFactoryError::invalidConfiguration(std::string(Gemma4TextConfiguration::kTypeName) +
                                                  ": " + problem);
  }
}

// Shared by the configuration check, which throws it before a model exists, and the attention
// call, which ends the process with it.
std::string sharedWithoutSource(int layer) {
  return "Gemma4Attention layer " + std::to_string(layer) +
         " computed its own K/V but has no k_proj/k_norm; " +
         "KV-shared layers must be passed `sharedKV`.";
}

// A rotary parameter of one attention kind, or the fallback when missing or not a number.
float ropeEntry(const std::map<std::string, StringOrNumberMap>& parameters, const char* kind,
                const char* key, float fallback) {
  const auto entry = parameters.find(kind);
  if (entry == parameters.end()) return fallback;
  const auto value = entry->second.find(key);
  if (value == entry->second.end()) return fallback;
  return value->second.asFloat().value_or(fallback);
}

// The attention constructor and checkConstructionLimits both call this, so the rope that is
// checked is the one that gets built. Sliding layers use a plain rope with their own base; the
// others use the proportional kind, rotating the configured fraction of the head.
std::shared_ptr<nn::RoPELayer> ropeOf(const Gemma4TextConfiguration& c, bool sliding, int dims) {
  if (sliding) return initializeRope(dims, c.slidingRopeTheta, false, std::nullopt, std::nullopt);
  const StringOrNumberMap scaling = {
      {"type", StringOrNumber::string("proportional")},
      {"partial_rotary_factor", StringOrNumber::float_(c.fullPartialRotaryFactor)}};
  return initializeRope(dims, c.fullRopeTheta, false, scaling, std::nullopt);
}

// The global count needs all three conditions: keys reused as values, a layer that is not sliding,
// and a count in the configuration. With 16 ordinary and 4 global heads, a full layer gets 4 when
// attention_k_eq_v is set and 16 when it is not.
int kvHeadsOf(const Gemma4TextConfiguration& c, bool sliding) {
  if (c.attentionKeqV && !sliding && c.numGlobalKeyValueHeads) return *c.numGlobalKeyValueHeads;
  return c.numKeyValueHeads;
}

// Composed of framework operations so that it compiles shapeless.
mx::array geluTanh(const mx::array& x) {
  // Constants take the type of x; a float32 constant array would promote a half-precision input
  // and everything computed from it.
  const auto s = [&](double v) { return mx::array(v, x.dtype()); };
  // The tanh form of GELU, 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x³))). For x = 1 the
  // inner value is about 0.834, its tanh about 0.682, and the result about 0.841.
  const auto inner = s(std::sqrt(2.0 / std::numbers::pi)) * (x + s(0.044715) * x * x * x);
  return s(0.5) * x * (s(1.0) + mx::tanh(inner));
}

const ArrayListFunction& residualRMSNormFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayListFunction& compiled = *new ArrayListFunction(
      compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                // Inputs are residual, x and weight, in that order. The epsilon is fixed inside
                // the compiled graph, which is why checkConstructionLimits refuses any other
                // rms_norm_eps; keep this literal equal to kLayerNormEps.
                return std::vector<mx::array>{in[0] + mx::fast::rms_norm(in[1], in[2], 1e-6f)};
              })));
  return compiled;
}

const ArrayListFunction& geluProductFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayListFunction& compiled =
      *new ArrayListFunction(compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                                       // The activation goes on the first input only; the second
                                       // is a plain factor, so swapping the arguments changes the
                                       // result.
                                       return std::vector<mx::array>{geluTanh(in[0]) * in[1]};
                                     })));
  return compiled;
}

// residual + rms_norm(x, weight, 1e-6).
mx::array compiledResidualRMSNorm(const mx::array& residual, const mx::array& x,
                                  const mx::array& weight) {
  return residualRMSNormFunction()({residual, x, weight})[0];
}

// gelu_tanh(a) * b.
mx::array compiledGeluProduct(const mx::array& a, const mx::array& b) {
  return geluProductFunction()({a, b})[0];
}

// The factor is converted to the type of x before multiplying, so scaling leaves a half-precision
// hidden state in its own type.
mx::array scaled(const mx::array& x, float factor) {
  return x * mx::array(factor, x.dtype());
}

std::shared_ptr<nn::RMSNorm> layerNorm(int dimensions) {
  return std::make_shared<nn::RMSNorm>(dimensions, kLayerNormEps);
}

}  // namespace

// ---- configuration ----

const ConfigurationKeys<Gemma4TextConfiguration>& Gemma4TextConfiguration::keys() {
  using C = Gemma4TextConfiguration;
  // Built once on first use and shared by decode and encode, so a key added here is handled in
  // both directions.
  static const auto k =
      ConfigurationKeys<C>()
          .defaulted("model_type", &C::modelType)
          .defaulted(llamaKeys::hiddenSize, &C::hiddenSize)
          .defaulted(llamaKeys::numHiddenLayers, &C::numHiddenLayers)
          .defaulted(llamaKeys::intermediateSize, &C::intermediateSize)
          .defaulted(llamaKeys::numAttentionHeads, &C::numAttentionHeads)
          .defaulted(llamaKeys::headDim, &C::headDim)
          .defaulted("global_head_dim", &C::globalHeadDim)
          .defaulted("global_partial_rotary_factor", &C::globalPartialRotaryFactor)
          .defaulted(llamaKeys::rmsNormEps, &C::rmsNormEps)
          .defaulted(llamaKeys::vocabSize, &C::vocabSize)
          .defaulted("vocab_size_per_layer_input", &C::vocabSizePerLayerInput)
          .defaulted(llamaKeys::numKeyValueHeads, &C::numKeyValueHeads)
          .optional("num_global_key_value_heads", &C::numGlobalKeyValueHeads)
          .defaulted("num_kv_shared_layers", &C::numKvSharedLayers)
          .defaulted("hidden_size_per_layer_input", &C::hiddenSizePerLayerInput)
          .defaulted("sliding_window", &C::slidingWindow)
          .defaulted("sliding_window_pattern", &C::slidingWindowPattern)
          .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .defaulted("attention_k_eq_v", &C::attentionKeqV)
          .defaulted("final_logit_softcapping", &C::finalLogitSoftcapping)
          .defaulted("use_double_wide_mlp", &C::useDoubleWideMlp)
          .defaulted("enable_moe_block", &C::enableMoEBlock)
          .optional("num_experts", &C::numExperts)
          .optional("top_k_experts", &C::topKExperts)
          .optional("moe_intermediate_size", &C::moeIntermediateSize)
          .defaulted("layer_types", &C::layerTypes,
                     [](const C& r) {
                       // p - 1 sliding layers and one full layer, repeated over the layers; the
                       // count is capped so a hostile one cannot exhaust memory here (it is
                       // refused when the model is built).
                       std::vector<std::string> types;
                       // With a pattern of 5 and 7 layers, index 4 is full and the other six are
                       // sliding. A pattern of 1 makes every layer full.
                       const int p = r.slidingWindowPattern;
                       // Returning early avoids a remainder by zero; decode turns the empty list
                       // into an error that names the pattern key.
                       if (p < 1) return types;
                       const int n = std::clamp(r.numHiddenLayers, 0, kMaximumDecoderLayers);
                       for (int i = 0; i < n; ++i)
                         types.push_back(i % p == p - 1 ? kFull : kSliding);
                       return types;
                     })
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
          .optional("rope_parameters", &C::ropeParameters)
          .optional(gemmaKeys::hiddenActivation, &C::hiddenActivation);
  return k;
}

Gemma4TextConfiguration Gemma4TextConfiguration::decode(const json::KeyedContainer& container) {
  auto c = keys().decode(container);
  // The pattern matters only when the layer types have to be derived from it, so an explicit list
  // is accepted whatever the pattern says.
  if ((!container.contains("layer_types") || container.decodeNil("layer_types")) &&
      c.slidingWindowPattern < 1) {
    // An empty pattern cannot fill the layer types.
    throw container.dataCorruptedError(
        "sliding_window_pattern",
        "sliding_window_pattern must be at least 1 without layer_types, got " +
            std::to_string(c.slidingWindowPattern));
  }
  // Each attention kind is overridden separately: a map with only the full entry leaves the
  // sliding base untouched. Inside an entry that is present, a missing value takes the literal
  // fallback given here, not what the field held before; a full entry without
  // partial_rotary_factor therefore sets the fraction to 1.
  if (c.ropeParameters && !c.ropeParameters->empty()) {
    const auto& p = *c.ropeParameters;
    if (p.contains(kSliding)) c.slidingRopeTheta = ropeEntry(p, kSliding, "rope_theta", 10000);
    if (p.contains(kFull)) {
      c.fullRopeTheta = ropeEntry(p, kFull, "rope_theta", 1000000);
      c.fullPartialRotaryFactor = ropeEntry(p, kFull, "partial_rotary_factor", 1.0f);
    }
  }
  return c;
}

Gemma4TextConfiguration Gemma4TextConfiguration::decode(const json::Decoder& decoder) {
  return decode(decoder.container());
}

void Gemma4TextConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

bool Gemma4TextConfiguration::isKvSharedLayer(int layer) const {
  const int f = firstKvSharedLayerIdx();
  // A first shared index of 0 or below means that no layer counts as shared, and each one then
  // builds its own key projection.
  return f > 0 && layer >= f;
}

// Maps each layer to the one whose keys and values it attends over, itself when it owns them. Take
// six layers typed sliding, sliding, full, sliding, sliding, full with the first shared index at
// 4: the last owners are 3 for sliding and 2 for full, so the result is 0, 1, 2, 3, 3, 2. A shared
// layer without an owner of its type keeps its own index, which checkConstructionLimits uses to
// detect the error.
std::vector<int> Gemma4TextConfiguration::previousKvs() const {
  std::vector<int> previous(numHiddenLayers);
  for (int i = 0; i < numHiddenLayers; ++i) previous[i] = i;
  if (numKvSharedLayers < 1) return previous;
  const int f = firstKvSharedLayerIdx();
  std::map<std::string, int> last;
  // Later layers overwrite earlier ones, leaving the last owner of each type in the map.
  for (int j = 0; j < f; ++j) last[layerTypes[j]] = j;
  // The lower bound of 0 keeps a negative first shared index from being used as a subscript.
  for (int i = std::max(f, 0); i < numHiddenLayers; ++i) {
    if (auto it = last.find(layerTypes[i]); it != last.end()) previous[i] = it->second;
  }
  return previous;
}

void Gemma4TextConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  const int n = numHiddenLayers;
  // The layer count is checked first because previousKvs sizes a vector with it further down.
  require(n >= 1 && n <= kMaximumDecoderLayers,
          "num_hidden_layers must be between 1 and " + std::to_string(kMaximumDecoderLayers));
  // The type list has to be checked before previousKvs, which subscripts it by layer number.
  checkLayerTypes(layerTypes, n, context);
  require(rmsNormEps == kLayerNormEps,
          "rms_norm_eps must be 1e-6 (the layer norms use it), got " + std::to_string(rmsNormEps));
  require(numKvSharedLayers >= 0 && numKvSharedLayers <= n,
          "num_kv_shared_layers must be between 0 and num_hidden_layers (" + std::to_string(n) +
              "), got " + std::to_string(numKvSharedLayers));
  if (enableMoEBlock) {
    if (!numExperts || !topKExperts) {
      throw ModelFactoryError::invalidConfiguration(
          "Gemma4 MoE router requires numExperts and topKExperts in config");
    }
    if (!moeIntermediateSize) {
      throw ModelFactoryError::invalidConfiguration(
          "Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
    }
    // The router slices the last top_k_experts entries out of num_experts scores, so a larger k
    // would give a negative start.
    require(*numExperts >= 1 && *topKExperts >= 1 && *topKExperts <= *numExperts,
            "top_k_experts must be between 1 and num_experts");
    // The product is widened to 64 bits before multiplying: 65536 experts of width 32768 make
    // 2^31, which no longer fits an int.
    require(*moeIntermediateSize >= 1 && fitsMatrix(*moeIntermediateSize, hiddenSize) &&
                fitsMatrix(std::int64_t{*numExperts} * *moeIntermediateSize, hiddenSize),
            "moe_intermediate_size must be positive and not too large");
  }
  const auto previous = previousKvs();
  for (int i = 0; i < n; ++i) {
    // Such a layer would have neither a key projection nor a step to borrow, so its first forward
    // pass would end the process. Here it becomes an error the caller can catch.
    if (isKvSharedLayer(i) && previous[i] == i) {
      throw ModelFactoryError::invalidConfiguration(sharedWithoutSource(i));
    }
  }
  // The MLP and the per-layer gate have the tanh form built in and do not consult the
  // configuration, so another activation has to be refused rather than silently ignored.
  if (geluActivation(hiddenActivation, nn::GELU::Approximation::tanh, context) !=
      nn::GELU::Approximation::tanh) {
    throw ModelFactoryError::invalidConfiguration(context + ": unsupported hidden_activation " +
                                                  *hiddenActivation);
  }
  // The per-layer table is vocabulary by layers * P, and the projection joins the hidden size to
  // the same width. Testing against the larger of the two partners covers both matrices.
  if (hiddenSizePerLayerInput >= 1) {
    require(vocabSizePerLayerInput >= 1 && fitsMatrix(std::int64_t{n} * hiddenSizePerLayerInput,
                                                      std::max(vocabSizePerLayerInput, hiddenSize)),
            "the per-layer input sizes must be positive and not too large");
  }
  // Twice the size is tested even when use_double_wide_mlp is off, because a double-wide MLP
  // computes 2 * intermediateSize in int.
  require(intermediateSize <= std::numeric_limits<int>::max() / 2 &&
              fitsMatrix(std::int64_t{2} * intermediateSize, hiddenSize),
          "intermediate_size must not be too large");
  // The shapes the shared layout checks, once for each attention kind.
  for (const bool sliding : {true, false}) {
    // Sliding and full layers can differ in head size, key/value head count and rope, so one
    // layout cannot stand for both.
    DecoderLayout layout;
    layout.hiddenSize = hiddenSize;
    layout.hiddenLayers = n;
    layout.intermediateSize = intermediateSize;
    layout.attentionHeads = numAttentionHeads;
    layout.kvHeads = kvHeadsOf(*this, sliding);
    layout.headDim = sliding ? headDim : globalHeadDim;
    layout.vocabularySize = vocabSize;
    layout.rmsNormEps = rmsNormEps;
    // dims is copied from the layout at this point, so headDim must be assigned before the lambda
    // is made.
    layout.rope = [this, sliding, dims = layout.headDim] { return ropeOf(*this, sliding, dims); };
    layout.check(context);
  }
}

// ---- layers ----

Gemma4Attention::Gemma4Attention(const Gemma4TextConfiguration& config, int layerIdx)
    : layerIdx(layerIdx),
      layerType(config.layerTypes[layerIdx]),
      isSliding(layerType == kSliding),
      effectiveHeadDim(isSliding ? config.headDim : config.globalHeadDim),
      nHeads(config.numAttentionHeads),
      nKvHeads(kvHeadsOf(config, isSliding)),
      useKeqV(config.attentionKeqV && !isSliding),
      qProj(std::make_shared<nn::Linear>(config.hiddenSize, nHeads * effectiveHeadDim, false)),
      oProj(std::make_shared<nn::Linear>(nHeads * effectiveHeadDim, config.hiddenSize, false)),
      qNorm(std::make_shared<nn::RMSNorm>(effectiveHeadDim, config.rmsNormEps)),
      vNorm(std::make_shared<RMSNormNoScale>(config.rmsNormEps)),
      rope(ropeOf(config, isSliding, effectiveHeadDim)) {
  registerModule("q_proj", qProj);
  // Shared layers leave kProj and kNorm null and register no names for them. sanitize drops the
  // matching tensors by the same first shared index, so the two conditions must change together.
  if (!config.isKvSharedLayer(layerIdx)) {
    kProj = std::make_shared<nn::Linear>(config.hiddenSize, nKvHeads * effectiveHeadDim, false);
    kNorm = std::make_shared<nn::RMSNorm>(effectiveHeadDim, config.rmsNormEps);
    registerModule("k_proj", kProj);
    // A null vProj is what tells the forward pass to take the values from the key projection; no
    // separate flag is tested there.
    if (!useKeqV) {
      vProj = std::make_shared<nn::Linear>(config.hiddenSize, nKvHeads * effectiveHeadDim, false);
      registerModule("v_proj", vProj);
    }
    registerModule("k_norm", kNorm);
  }
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
}

// Three routes end in the same output projection. A layer given a shared step computes queries
// alone; an owner nobody borrows from updates its cache and attends in one call; an owner with a
// produced slot stores first, keeps the stored state for later layers, then attends over it.
// Queries and keys are normed per head before rotation, and values are normed but never rotated.
mx::array Gemma4Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache, const SharedKVStep* shared,
                                      std::optional<SharedKVStep>* produced) {
  const int B = x.shape(0);
  const int T = x.shape(1);
  const int D = effectiveHeadDim;
  // Stops before the null projections are dereferenced further down.
  if (!shared && (!kProj || !kNorm)) runtime::fatal(sharedWithoutSource(layerIdx));
  // The step's positions: those the source layer started at, or this cache's before its update.
  const std::optional<RoPEOffset> offset = shared  ? shared->offset
                                           : cache ? std::optional(cache->ropeOffset())
                                                   : std::nullopt;
  // Turns [B, heads, T, D] back into [B, T, heads * D], the input width of the output projection.
  auto finish = [&](const mx::array& out) {
    return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, T, -1}));
  };
  // Heads move ahead of positions first, because the rotation counts positions along the
  // second-to-last axis. Queries and keys get the same offset, so their relative distances stay
  // right while decoding from a cache.
  auto rotated = [&](const mx::array& heads) {
    return applyRotaryPosition(*rope, mx::transpose(heads, {0, 2, 1, 3}), offset);
  };
  // The cache argument is not touched on this route: the source layer has already stored this
  // step, and storing it again would duplicate positions.
  if (shared) {
    const auto queries = rotated((*qNorm)(mx::reshape((*qProj)(x), {B, T, nHeads, D})));
    return finish(attendSharedKV(queries, shared->state, scale, mask));
  }
  // The order here fixes the indices into qkv: 0 for queries, 1 for keys and 2 for values when
  // there is a value projection.
  std::vector<nn::Linear*> projections = {qProj.get(), kProj.get()};
  if (vProj) projections.push_back(vProj.get());
  const auto qkv = jointLinear(x, projections);
  const auto queries = rotated((*qNorm)(mx::reshape(qkv[0], {B, T, nHeads, D})));
  // Kept apart from the normed keys because it also serves as the values when vProj is null.
  const auto raw = mx::reshape(qkv[1], {B, T, nKvHeads, D});
  const auto keys = rotated((*kNorm)(raw));
  // Without a value projection the values are the key projection before its norm and rotation.
  const auto valueHeads = vProj ? mx::reshape(qkv[2], {B, T, nKvHeads, D}) : raw;
  const auto values = mx::transpose((*vNorm)(valueHeads), {0, 2, 1, 3});
  // Without a slot nothing outlives the call, so storing and attending can be left to a single
  // helper.
  if (!produced) return finish(attentionWithCacheUpdate(queries, keys, values, cache, scale, mask));
  // Later layers attend over exactly what this layer's cache returns for the step.
  *produced = SharedKVStep{storeSharedKV(cache, keys, values), offset};
  return finish(attendSharedKV(queries, (*produced)->state, scale, mask));
}

Gemma4MLP::Gemma4MLP(const Gemma4TextConfiguration& config, int layerIdx) {
  // Doubling needs both the flag and a shared layer: with an intermediate size of 2048, shared
  // layers get 4096 and owners keep 2048. The checkpoint's matrices must have these widths.
  const bool wide = config.useDoubleWideMlp && config.isKvSharedLayer(layerIdx);
  const int m = wide ? 2 * config.intermediateSize : config.intermediateSize;
  gateProj = std::make_shared<nn::Linear>(config.hiddenSize, m, false);
  upProj = std::make_shared<nn::Linear>(config.hiddenSize, m, false);
  downProj = std::make_shared<nn::Linear>(m, config.hiddenSize, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

mx::array Gemma4MLP::operator()(const mx::array& x) {
  // Output 0 is the gate that goes through GELU and output 1 is what it multiplies; exchanging
  // them keeps the shapes but changes the result.
  const auto gateUp = jointLinear(x, {gateProj.get(), upProj.get()});
  return (*downProj)(Gemma::geluGated(gateUp[0], gateUp[1], nn::GELU::Approximation::tanh));
}

Gemma4TextRouter::Gemma4TextRouter(const Gemma4TextConfiguration& config)
    : topKExperts(config.topKExperts.value_or(0)),
      hiddenSize(config.hiddenSize),
      rmsNormEps(config.rmsNormEps),
      rootSize(std::pow(static_cast<float>(config.hiddenSize), -0.5f)),
      scale(mx::ones({config.hiddenSize}, mx::float32)),
      perExpertScale(mx::ones({config.numExperts.value_or(0)}, mx::float32)) {
  // The member initialisers have already run with 0 standing in for a missing count, so this test
  // is what keeps an unusable router from being completed.
  if (!config.numExperts || !config.topKExperts) {
    throw ModelFactoryError::invalidConfiguration(
        "Gemma4 MoE router requires numExperts and topKExperts in config");
  }
  proj = std::make_shared<nn::Linear>(config.hiddenSize, *config.numExperts, false);
  registerModule("proj", proj);
  registerParameter("scale", scale);
  registerParameter("per_expert_scale", perExpertScale);
}

// Returns, for each position, the indices of the k best-scoring experts and their weights, both
// [B, T, k] and aligned entry by entry.
std::pair<mx::array, mx::array> Gemma4TextRouter::operator()(const mx::array& x) {
  // The learned scale divided by sqrt(hiddenSize) serves as the norm's weight: for a hidden size
  // of 2304 the factor is 1/48. It is computed on each call so that loaded values of scale take
  // effect.
  const auto w = mx::astype(scale * mx::array(rootSize), x.dtype());
  const auto scores = (*proj)(nn::rmsNorm(x, w, rmsNormEps));
  const int k = topKExperts;
  const int e = scores.shape(-1);
  auto start = mx::Shape(scores.ndim(), 0);
  start.back() = e - k;
  // argpartition moves the k highest scores to the end without ordering them. With 8 experts and k
  // = 2 the slice starts at 6 and keeps the last two columns. Their order does not matter, since
  // the weights are gathered through the same indices.
  const auto indices = mx::slice(mx::argpartition(scores, -k, -1), start, scores.shape());
  // In float32: the CPU's softmax sums in the half type otherwise.
  auto weights = mx::softmax(mx::take_along_axis(mx::astype(scores, mx::float32), indices, -1), -1);
  // The softmax runs over the chosen experts only, so the weights sum to 1 before this line and
  // generally no longer do after the per-expert factors.
  weights = weights * mx::astype(mx::take(perExpertScale, indices, 0), weights.dtype());
  return {indices, weights};
}

Gemma4TextExperts::Gemma4TextExperts(const Gemma4TextConfiguration& config) {
  if (!config.numExperts || !config.moeIntermediateSize) {
    throw ModelFactoryError::invalidConfiguration(
        "Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
  }
  switchGLU = std::make_shared<SwitchGLU>(config.hiddenSize, *config.moeIntermediateSize,
                                          *config.numExperts, &nn::geluApproximate);
  // The gated form computes activation and product together, so it has to stand for the same GELU
  // as the activation passed to the constructor above.
  switchGLU->activationProduct = SwitchActivationProduct(&nn::geluApproximateGated);
  registerModule("switch_glu", switchGLU);
}

mx::array Gemma4TextExperts::operator()(const mx::array& x, const mx::array& indices,
                                        const mx::array& weights) {
  const int B = x.shape(0);
  const int T = x.shape(1);
  const int H = x.shape(2);
  const int k = indices.shape(-1);
  // Batch and positions are folded into one axis, because each token picks its experts
  // independently; the final reshape restores [B, T, H].
  const auto y = (*switchGLU)(mx::reshape(x, {B * T, H}), mx::reshape(indices, {B * T, k}));
  // The router's weights are float32, so they are cast to the experts' type to keep the sum from
  // promoting the hidden state.
  const auto w = mx::astype(mx::reshape(weights, {B * T, k}), y.dtype());
  return mx::reshape(weightedExpertSum(y, w), {B, T, H});
}

Gemma4DecoderLayer::Gemma4DecoderLayer(const Gemma4TextConfiguration& config, int layerIdx)
    : layerIdx(layerIdx),
      layerType(config.layerTypes[layerIdx]),
      selfAttn(std::make_shared<Gemma4Attention>(config, layerIdx)),
      mlp(std::make_shared<Gemma4MLP>(config, layerIdx)),
      inputLayernorm(layerNorm(config.hiddenSize)),
      postAttentionLayernorm(layerNorm(config.hiddenSize)),
      preFeedforwardLayernorm(layerNorm(config.hiddenSize)),
      postFeedforwardLayernorm(layerNorm(config.hiddenSize)),
      layerScalar(mx::ones({1}, mx::float16)) {
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayernorm);
  registerModule("post_attention_layernorm", postAttentionLayernorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayernorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayernorm);
  // The forward pass tests these pointers rather than the configuration, so the mixture modules
  // must be created together or not at all.
  if (config.enableMoEBlock) {
    router = std::make_shared<Gemma4TextRouter>(config);
    experts = std::make_shared<Gemma4TextExperts>(config);
    postFeedforwardLayernorm1 = layerNorm(config.hiddenSize);
    postFeedforwardLayernorm2 = layerNorm(config.hiddenSize);
    preFeedforwardLayernorm2 = layerNorm(config.hiddenSize);
    registerModule("router", router);
    registerModule("experts", experts);
    registerModule("post_feedforward_layernorm_1", postFeedforwardLayernorm1);
    registerModule("post_feedforward_layernorm_2", postFeedforwardLayernorm2);
    registerModule("pre_feedforward_layernorm_2", preFeedforwardLayernorm2);
  }
  if (const int p = config.hiddenSizePerLayerInput; p >= 1) {
    perLayerInputGate = std::make_shared<nn::Linear>(config.hiddenSize, p, false);
    perLayerProjection = std::make_shared<nn::Linear>(p, config.hiddenSize, false);
    postPerLayerInputNorm = layerNorm(config.hiddenSize);
    registerModule("per_layer_input_gate", perLayerInputGate);
    registerModule("per_layer_projection", perLayerProjection);
    registerModule("post_per_layer_input_norm", postPerLayerInputNorm);
  }
  // Starts at 1, which leaves the layer's output unchanged until a checkpoint supplies a value.
  registerParameter("layer_scalar", layerScalar);
}

// Each stage adds a normed branch to its residual: r = x + norm(attention(norm(x))), then out = r
// + norm(ffn(norm(r))), then optionally the per-layer branch on top of out. The layer scalar
// multiplies the finished sum, residual included.
mx::array Gemma4DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache,
                                         const std::optional<mx::array>& perLayerInput,
                                         const SharedKVStep* shared,
                                         std::optional<SharedKVStep>* produced) {
  const auto a = (*selfAttn)((*inputLayernorm)(x), mask, cache, shared, produced);
  // The compiled function takes the norm's weight array instead of calling the module, so weights
  // loaded after construction are still seen, but the module's own epsilon is not used.
  const auto r = compiledResidualRMSNorm(x, a, postAttentionLayernorm->weight);
  auto ffn = (*mlp)((*preFeedforwardLayernorm)(r));
  // The dense MLP and the experts both start from r, each with its own norms, and are added before
  // the shared post norm. The router receives r unnormed because it applies its own norm.
  if (router && experts) {
    const auto dense = (*postFeedforwardLayernorm1)(ffn);
    const auto [indices, weights] = (*router)(r);
    const auto moe =
        (*postFeedforwardLayernorm2)((*experts)((*preFeedforwardLayernorm2)(r), indices, weights));
    ffn = dense + moe;
  }
  auto out = compiledResidualRMSNorm(r, ffn, postFeedforwardLayernorm->weight);
  // The branch is skipped when either the modules or the input is missing. The gate brings out
  // from H to P channels, is multiplied by this layer's slice of the per-layer embedding, and the
  // projection returns it to H.
  if (perLayerInputGate && perLayerInput) {
    const auto g = compiledGeluProduct((*perLayerInputGate)(out), *perLayerInput);
    out = compiledResidualRMSNorm(out, (*perLayerProjection)(g), postPerLayerInputNorm->weight);
  }
  return out * mx::astype(layerScalar, out.dtype());
}

// ---- model ----

Gemma4TextModelInner::Gemma4TextModelInner(const Gemma4TextConfiguration& config)
    : config(config),
      embedScale(std::sqrt(static_cast<float>(config.hiddenSize))),
      perLayerProjectionScale(config.hiddenSizePerLayerInput >= 1
                                  ? std::pow(static_cast<float>(config.hiddenSize), -0.5f)
                                  : 1.0f),
      hiddenSizePerLayerInput(config.hiddenSizePerLayerInput),
      previousKvs(config.previousKvs()),
      firstKvSharedLayerIdx(config.firstKvSharedLayerIdx()),
      embedTokens(std::make_shared<nn::Embedding>(config.vocabSize, config.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)),
      handsOn_(config.numHiddenLayers, false) {
  for (int i = 0; i < config.numHiddenLayers; ++i) {
    layers.push_back(std::make_shared<Gemma4DecoderLayer>(config, i));
    // Marks the owners whose step must be kept. For the map 0, 1, 2, 3, 3, 2 these are layers 2
    // and 3; the rest take the route that keeps nothing.
    if (previousKvs[i] != i) handsOn_[previousKvs[i]] = true;
  }
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  if (const int p = hiddenSizePerLayerInput; p >= 1) {
    // One row holds the vectors of all layers side by side: 30 layers of 256 channels give a width
    // of 7680, later reshaped to [30, 256].
    const int width = config.numHiddenLayers * p;
    embedTokensPerLayer = std::make_shared<nn::Embedding>(config.vocabSizePerLayerInput, width);
    perLayerModelProjection = std::make_shared<nn::Linear>(config.hiddenSize, width, false);
    perLayerProjectionNorm = std::make_shared<nn::RMSNorm>(p, config.rmsNormEps);
    registerModule("embed_tokens_per_layer", embedTokensPerLayer);
    registerModule("per_layer_model_projection", perLayerModelProjection);
    registerModule("per_layer_projection_norm", perLayerProjectionNorm);
  }
}

// Builds [B, T, L, P], one vector per token and layer, from two sources: a table looked up by
// token id and a projection of the scaled token embedding h. The projection is normed over P after
// the reshape, so each layer's slice is normed separately; the table part is only scaled, by 16
// when P is 256.
mx::array Gemma4TextModelInner::perLayerInputs(const mx::array& ids, const mx::array& h) {
  const int L = config.numHiddenLayers;
  const int P = hiddenSizePerLayerInput;
  // Rows gathered from the table as stored (quantized when the checkpoint is).
  auto e = scaled((*embedTokensPerLayer)(ids), std::sqrt(static_cast<float>(P)));
  e = mx::reshape(e, {e.shape(0), e.shape(1), L, P});
  auto p = scaled((*perLayerModelProjection)(h), perLayerProjectionScale);
  p = (*perLayerProjectionNorm)(mx::reshape(p, {h.shape(0), h.shape(1), L, P}));
  return scaled(p + e, 0.70710677f);
}

mx::array Gemma4TextModelInner::operator()(const mx::array& ids,
                                           const std::optional<KVCacheList>& cache) {
  // A list shorter than newCache's would leave a layer that owns keys without its history.
  checkCacheCount(cache, static_cast<std::size_t>(std::max(firstKvSharedLayerIdx, 0)));
  // Scaled by sqrt(hiddenSize) before the per-layer inputs are made, which therefore see the
  // scaled embedding too.
  auto h = scaled((*embedTokens)(ids), embedScale);
  std::optional<mx::array> perLayer;
  // Computed once, before the first layer replaces h, since the projection needs the token
  // embeddings and not a later hidden state.
  if (embedTokensPerLayer && perLayerModelProjection && perLayerProjectionNorm)
    perLayer = perLayerInputs(ids, h);
  // newCache makes no entry for shared layers, so their index falls past the end of the list and
  // gives null, as does a call without a cache.
  auto cacheAt = [&](std::size_t i) -> KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // One mask per layer type, made against the cache of its first layer.
  std::map<std::string, AttentionMaskMode> masks;
  // Sized for all layers up front and never resized, because the layers receive pointers into it.
  // The slots last for one call, so nothing borrowed carries over to the next step.
  std::vector<std::optional<SharedKVStep>> states(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& layer = *layers[i];
    auto mask = masks.find(layer.layerType);
    if (mask == masks.end()) {
      const auto window =
          layer.layerType == kSliding ? std::optional(config.slidingWindow) : std::nullopt;
      // The mask has to be made before the layer runs, as the layer's cache update would move the
      // offset the mask is built from. Later layers of the type reuse it, shared ones included, so
      // they see the same key positions as their source.
      mask = masks.emplace(layer.layerType, createAttentionMask(h, cacheAt(i), window)).first;
    }
    const auto j = static_cast<std::size_t>(previousKvs[i]);
    // A source index is always lower than that of the layer borrowing from it, so its slot is
    // filled by the time it is read. An owner has j equal to i and gets null.
    const SharedKVStep* shared = j != i && states[j] ? &*states[j] : nullptr;
    std::optional<mx::array> input;
    // Taking a single index removes the layer axis, leaving [B, T, P] for this layer.
    if (perLayer) input = mx::take(*perLayer, static_cast<int>(i), 2);
    h = layer(h, mask->second, cacheAt(i), input, shared, handsOn_[i] ? &states[i] : nullptr);
  }
  return (*norm)(h);
}

Gemma4TextModel::Gemma4TextModel(const Gemma4TextConfiguration& config)
    : vocabularySize(config.vocabSize),
      config(config),
      model(std::make_shared<Gemma4TextModelInner>(config)),
      kvHeads_(config.numHiddenLayers, config.numKeyValueHeads) {
  registerModule("model", model);
  // With tied embeddings no output head exists, and a null lmHead sends the hidden state through
  // the embedding table instead.
  if (!config.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(config.hiddenSize, config.vocabSize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array Gemma4TextModel::operator()(const mx::array& tokens,
                                      const std::optional<KVCacheList>& cache) {
  const auto out = (*model)(tokens, cache);
  const auto logits = lmHead ? (*lmHead)(out) : model->embedTokens->asLinear(out);
  return gemma4LogitSoftcap(logits, mx::array(config.finalLogitSoftcapping));
}

KVCacheList Gemma4TextModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  // Only sliding layers window their cache: a layer of another type attends globally, and a
  // window would drop keys its mask still shows.
  for (int i = 0; i < config.firstKvSharedLayerIdx(); ++i) {
    // One cache per owning layer. The shared layers all come last, so position in this list equals
    // layer number, which the forward pass relies on when it looks up a cache.
    caches.push_back(makeHybridAttentionKVCache(parameters, config.slidingWindow,
                                                config.layerTypes[i] == kSliding));
  }
  return caches;
}

// Rebuilds the weight map so that its names match the modules the constructors registered: tensors
// without a module are skipped, and packed expert tensors are renamed or split. Other tensors pass
// through under their own names.
Weights Gemma4TextModel::sanitize(Weights weights) {
  weights = filterLMHeadWeights(std::move(weights), config.tieWordEmbeddings);
  const int f = config.firstKvSharedLayerIdx();
  // The layer number after the first "layers.", when there is one.
  auto layerNumber = [](const std::string& name) -> std::optional<long long> {
    const auto at = name.find("layers.");
    if (at == std::string::npos) return std::nullopt;
    std::size_t end = at + 7;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    // No digits means no layer number. More than 18 digits are refused because std::stoll would
    // throw once the value leaves the range of long long, while any 18-digit number fits.
    if (end == at + 7 || end - at - 7 > 18) return std::nullopt;
    // In "model.layers.12.self_attn.k_proj.weight" the match is at 6, the digits run from 13 up to
    // 15, and the result is 12.
    return std::stoll(name.substr(at + 7, end - at - 7));
  };
  auto replaced = [](const std::string& name, const std::string& suffix, const std::string& with) {
    // The name must already end with suffix, because its length is cut off without a test; both
    // callers check ends_with first.
    return name.substr(0, name.size() - suffix.size()) + with;
  };
  const std::string down = ".experts.down_proj";
  const std::string gateUp = ".experts.gate_up_proj";
  Weights out;
  for (auto& [name, array] : weights) {
    // The rope has no registered parameters, so stored rotary tables would have nowhere to go.
    if (name.find("self_attn.rotary_emb") != std::string::npos) continue;
    if (name.find("input_max") != std::string::npos ||
        name.find("input_min") != std::string::npos ||
        name.find("output_max") != std::string::npos ||
        name.find("output_min") != std::string::npos)
      continue;
    if (f >= 1 && (name.find("self_attn.k_proj") != std::string::npos ||
                   name.find("self_attn.v_proj") != std::string::npos ||
                   name.find("self_attn.k_norm") != std::string::npos)) {
      // KV-shared layers have no key or value modules.
      if (auto n = layerNumber(name); n && *n >= f) continue;
    }
    // Matches the bare name without ".weight", so a tensor already stored under its switch_glu
    // name is copied unchanged and a second pass does no harm.
    if (name.ends_with(down)) {
      out.insert_or_assign(replaced(name, down, ".experts.switch_glu.down_proj.weight"), array);
    } else if (name.ends_with(gateUp) && array.ndim() >= 2) {
      // Gate and up stacked on axis -2; an odd count gives the extra row to up.
      const int half = array.shape(-2) / 2;
      // A [128, 2048, H] tensor splits into two of [128, 1024, H], the gate half first. Reversing
      // the halves would still load, with the activation applied to the wrong one.
      auto parts = mx::split(array, mx::Shape{half}, -2);
      out.insert_or_assign(replaced(name, gateUp, ".experts.switch_glu.gate_proj.weight"),
                           parts[0]);
      out.insert_or_assign(replaced(name, gateUp, ".experts.switch_glu.up_proj.weight"), parts[1]);
    } else {
      out.insert_or_assign(name, array);
    }
  }
  return out;
}

std::vector<std::shared_ptr<nn::Module>> Gemma4TextModel::loraLayers() const {
  // The list holds the model's own layer objects, not copies, so a change made through it affects
  // the next forward pass.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace VantrelLLM
