/*
 * Builds and runs a hybrid decoder in which most layers can be gated delta nets with a recurrent
 * state and every interval-th layer is gated attention with a key-value cache. A prompt goes layer
 * by layer under two masks made once per call. A single-token step with filled caches can instead
 * run compiled segments, which cover the work between two cache updates of attention, while
 * rotation, cache update and attention itself happen outside them. Both routes must give the same
 * hidden states, so they share the projection, output and feed-forward steps. Loading also
 * converts published weights to the layout used here.
 */
#include "VantrelLLM/models/Qwen3Next.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LastAxisSlice.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/models/Mamba2.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

void refuse(const std::string& problem) {
  throw ModelFactoryError::invalidConfiguration(std::string(Qwen3NextConfiguration::kTypeName) +
                                                ": " + problem);
}

}  // namespace

const ConfigurationKeys<Qwen3NextConfiguration>& Qwen3NextConfiguration::keys() {
  using C = Qwen3NextConfiguration;
  // Built on the first call and used for both directions, so a setting is decoded and encoded
  // under the same key.
  static const auto k =
      ConfigurationKeys<C>()
          .defaulted("model_type", &C::modelType)
          .required(llamaKeys::hiddenSize, &C::hiddenSize)
          .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
          .required(llamaKeys::intermediateSize, &C::intermediateSize)
          .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
          .required("linear_num_value_heads", &C::linearNumValueHeads)
          .required("linear_num_key_heads", &C::linearNumKeyHeads)
          .required("linear_key_head_dim", &C::linearKeyHeadDim)
          .required("linear_value_head_dim", &C::linearValueHeadDim)
          .required("linear_conv_kernel_dim", &C::linearConvKernelDim)
          .required("num_experts", &C::numExperts)
          .required("num_experts_per_tok", &C::numExpertsPerTok)
          .required("decoder_sparse_step", &C::decoderSparseStep)
          .required("shared_expert_intermediate_size", &C::sharedExpertIntermediateSize)
          .defaulted("mlp_only_layers", &C::mlpOnlyLayers)
          .required("moe_intermediate_size", &C::moeIntermediateSize)
          .with(llamaNormAndVocabularyKeys<C>)
          .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
          .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
          .defaulted("partial_rotary_factor", &C::partialRotaryFactor)
          .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .defaulted("norm_topk_prob", &C::normTopkProb)
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
          .defaulted(llamaKeys::attentionBias, &C::attentionBias)
          .optional(llamaKeys::headDim, &C::headDimKey)
          .optional(llamaKeys::ropeScaling, &C::ropeScaling)
          .defaulted("full_attention_interval", &C::fullAttentionInterval)
          .optional("layer_types", &C::layerTypes);
  return k;
}

Qwen3NextConfiguration Qwen3NextConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Qwen3NextConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

void Qwen3NextConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3NextConfiguration.rope_scaling");
}

// A factor of 0.25 with heads of 256 rotates 64 dimensions. The lower bound of 1 keeps the width
// usable when the product comes out as 0.
int Qwen3NextConfiguration::rotaryDimensions() const {
  return std::max(1, partialRotaryDimensions(partialRotaryFactor, headDim()));
}

// With an interval of 4, layers 3, 7 and 11 attend fully and the others are linear. An interval
// below 1 makes all layers linear here and keeps the remainder from dividing by zero; the limit
// check refuses such a value.
bool Qwen3NextConfiguration::isLinearLayer(int layer) const {
  return fullAttentionInterval < 1 || (layer + 1) % fullAttentionInterval != 0;
}

// The list of dense layers wins over the step: with a step of 1, all layers are sparse except
// those listed. The positive-step test guards the remainder.
bool Qwen3NextConfiguration::isSparseLayer(int layer) const {
  return std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) == mlpOnlyLayers.end() &&
         numExperts > 0 && decoderSparseStep > 0 && (layer + 1) % decoderSparseStep == 0;
}

GatedDeltaNetShape Qwen3NextConfiguration::linearShape() const {
  return {.numKHeads = linearNumKeyHeads,
          .numVHeads = linearNumValueHeads,
          .headKDim = linearKeyHeadDim,
          .headVDim = linearValueHeadDim,
          .convKernelSize = linearConvKernelDim};
}

// Describes the attention layers, but is also used to check the general sizes. The hidden layer
// count covers linear layers too.
DecoderLayout Qwen3NextConfiguration::attentionLayout() const {
  DecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDim = headDim();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.qkNorm = true;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  // The values are captured by copy, so the rotary factory stays usable after this configuration
  // is gone. Only the partial width is passed on, not the whole head width.
  layout.rope = [dims = rotaryDimensions(), base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, false, scaling, positions);
  };
  return layout;
}

void Qwen3NextConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // A NaN would pass both range comparisons, which is why finiteness is tested separately. The
  // range is settled before the layout below derives the rotary width from the factor.
  if (!std::isfinite(partialRotaryFactor) || partialRotaryFactor < 0 || partialRotaryFactor > 1)
    refuse("partial_rotary_factor must be between 0 and 1");
  checkRopeScalingFactor(ropeScaling, context);
  // The query projection holds two halves per head.
  if (!fitsMatrix(std::int64_t{2} * attentionHeads * std::max(headDim(), 0), hiddenSize))
    refuse("the layer sizes are too large");
  attentionLayout().check(context);
  // The attention mask is taken from the first full-attention layer, which must exist.
  if (fullAttentionInterval < 1 || fullAttentionInterval > hiddenLayers) {
    refuse("full_attention_interval must be between 1 and num_hidden_layers (" +
           std::to_string(hiddenLayers) + "), got " + std::to_string(fullAttentionInterval));
  }
  // The list never selects a layer's kind; it only has to agree with the interval. For an interval
  // of 4 it must begin with three "linear_attention" entries and one "full_attention". A list
  // shorter than the layer count is refused, while entries past the last layer are not looked at.
  if (layerTypes) {
    for (int i = 0; i < hiddenLayers; ++i) {
      const std::string expected = isLinearLayer(i) ? "linear_attention" : "full_attention";
      if (static_cast<std::size_t>(i) >= layerTypes->size() || (*layerTypes)[i] != expected) {
        refuse("layer_types must follow full_attention_interval: layer " + std::to_string(i) +
               " is " + expected);
      }
    }
  }
  bool anyLinear = false, anySparse = false;
  for (int layer = 0; layer < hiddenLayers; ++layer) {
    anyLinear = anyLinear || isLinearLayer(layer);
    const bool denseByList =
        std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end();
    // The sparse-layer predicate treats a step below 1 as dense, so the bad value has to be caught
    // here or the experts would silently be left out.
    if (numExperts > 0 && !denseByList && decoderSparseStep < 1) {
      refuse("decoder_sparse_step must be at least 1, got " + std::to_string(decoderSparseStep));
    }
    anySparse = anySparse || isSparseLayer(layer);
  }
  // Settings of a block that no layer uses are not judged: with an interval of 1 there is no
  // linear layer, and its shape may hold anything.
  if (anyLinear) checkGatedDeltaNetShape(linearShape(), context);
  if (anySparse) {
    checkExpertRouting(numExperts, numExpertsPerTok, moeIntermediateSize, hiddenSize, context);
    if (sharedExpertIntermediateSize < 1 || !fitsMatrix(sharedExpertIntermediateSize, hiddenSize)) {
      refuse("shared_expert_intermediate_size must be at least 1, got " +
             std::to_string(sharedExpertIntermediateSize));
    }
  }
}

// The shape is taken over first, because the projections below are sized from the heads and head
// width it sets. The query projection is twice as wide as usual, its second half being the output
// gate. The norms span one head, not the full projection.
Qwen3NextAttention::Qwen3NextAttention(const DecoderLayout& layout) {
  takeShape(layout);
  wq = std::make_shared<nn::Linear>(layout.hiddenSize, 2 * heads * headDim, layout.qkvBias);
  wk = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, layout.qkvBias);
  wv = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, layout.qkvBias);
  wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, layout.outputBias);
  qNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
  kNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Takes [B, T, hidden] and returns queries, keys and values as [B, heads, T, headDim], with the
// key-value head count for the last two. The gate stays [B, T, heads * headDim], the form the
// output step multiplies by. Nothing here depends on the cache or the position, which lets a
// compiled segment call it.
std::tuple<mx::array, mx::array, mx::array, mx::array> Qwen3NextAttention::project(
    const mx::array& x) {
  const int B = x.shape(0), T = x.shape(1);
  auto q = mx::reshape((*wq)(x), {B, T, heads, 2 * headDim});
  // Each head's 2 * headDim outputs are split down the middle: for a width of 256, entries 0 to
  // 255 are the query and 256 to 511 the gate. Only the query half is normalized.
  auto queries = (*qNorm)(lastAxisSlice(q, 0, headDim));
  auto gate = mx::reshape(lastAxisSlice(q, headDim, 2 * headDim), {B, T, heads * headDim});
  auto keys = (*kNorm)(mx::reshape((*wk)(x), {B, T, kvHeads, headDim}));
  auto values = mx::reshape((*wv)(x), {B, T, kvHeads, headDim});
  return {mx::transpose(queries, {0, 2, 1, 3}), gate, mx::transpose(keys, {0, 2, 1, 3}),
          mx::transpose(values, {0, 2, 1, 3})};
}

// Expects attention results as [B, heads, T, headDim] and joins the heads before gating, so that
// each gate value meets the output of its own head. The sigmoid scales every entry to between 0
// and 1 ahead of the final projection.
mx::array Qwen3NextAttention::output(const mx::array& o, const mx::array& gate) {
  const int B = o.shape(0), T = o.shape(2);
  auto joined = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, T, heads * headDim});
  return (*wo)(mx::multiply(joined, mx::sigmoid(gate)));
}

mx::array Qwen3NextAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  auto [queries, gate, keys, values] = project(x);
  // Queries and keys are both rotated before the cache is updated, so they see the same cache
  // position. Rotating either one after the update could place it further along.
  queries = applyRotaryPosition(*rope, queries, cache);
  keys = applyRotaryPosition(*rope, keys, cache);
  auto o = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return output(o, gate);
}

Qwen3NextSparseMoeBlock::Qwen3NextSparseMoeBlock(const Qwen3NextConfiguration& c)
    : SparseMoeBlock(
          c.hiddenSize, c.moeIntermediateSize, c.numExperts, c.numExpertsPerTok,
          SoftmaxRouting{.softmax = RouterSoftmax::overAll, .normalize = c.normTopkProb}),
      sharedExpert(
          std::make_shared<DecoderMLP>(c.hiddenSize, c.sharedExpertIntermediateSize, false)),
      sharedExpertGate(std::make_shared<nn::Linear>(c.hiddenSize, 1, false)) {
  // The base class builds the router and the experts; only the shared parts are added here, under
  // the names their weights carry.
  registerModule("shared_expert", sharedExpert);
  registerModule("shared_expert_gate", sharedExpertGate);
}

// Adds the routed experts' weighted sum to a shared expert that sees every token. The shared gate
// has one output per token, which broadcasts over the hidden size, so it scales the whole vector
// and not single features.
mx::array Qwen3NextSparseMoeBlock::operator()(const mx::array& x) {
  const auto [indices, weights] = softmaxRouterTopK((*gate)(x), topK, routing);
  const auto y = (*switchMLP)(x, indices);
  // The routing weights may have a wider type than the expert outputs. Casting back keeps the sum
  // from widening the hidden states for the layers that follow.
  const auto routed = mx::astype(weightedExpertSum(y, weights), y.dtype());
  const auto shared = mx::multiply((*sharedExpert)(x), mx::sigmoid((*sharedExpertGate)(x)));
  return mx::add(routed, shared);
}

// Builds exactly one of the two mixers and leaves the other pointer empty, so code that reaches
// into a layer must go by its kind first. The feed-forward choice is independent of it: a linear
// layer can be sparse or dense.
Qwen3NextDecoderLayer::Qwen3NextDecoderLayer(const Qwen3NextConfiguration& c, int layer)
    : isLinear(c.isLinearLayer(layer)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
  if (isLinear) {
    linearAttn =
        std::make_shared<Qwen3NextGatedDeltaNet>(c.hiddenSize, c.linearShape(), c.rmsNormEps);
    registerModule("linear_attn", linearAttn);
  } else {
    selfAttn = std::make_shared<Qwen3NextAttention>(c.attentionLayout());
    registerModule("self_attn", selfAttn);
  }
  if (c.isSparseLayer(layer)) {
    mlp = std::make_shared<Qwen3NextSparseMoeBlock>(c);
  } else {
    mlp = std::make_shared<DecoderMLP>(c.hiddenSize, c.intermediateSize, false);
  }
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("mlp", mlp);
}

// The second residual step, with the norm applied to the branch and not to the sum. The
// layer-by-layer route and the compiled segments both end a layer here, which keeps their results
// alike.
mx::array Qwen3NextDecoderLayer::feedForward(const mx::array& r) {
  return mx::add(r, (*mlp)((*postAttentionLayerNorm)(r)));
}

mx::array Qwen3NextDecoderLayer::operator()(const mx::array& x,
                                            const AttentionMaskMode& attentionMask,
                                            const std::optional<mx::array>& linearMask,
                                            const KVCachePtr& cache) {
  const auto h = (*inputLayerNorm)(x);
  mx::array mixed = h;
  if (isLinear) {
    // A linear layer gets only the linear mask and an attention layer only the attention mask,
    // since the two kinds of cache describe the past differently.
    mixed = (*linearAttn)(h, linearMask, mambaCacheOf(cache, "Qwen3Next"));
  } else {
    // A state cache in an attention slot would take keys it cannot hold.
    if (dynamic_cast<ArraysCache*>(cache.get()))
      throw KVCacheError("Qwen3Next: an attention layer was given a state cache");
    mixed = (*selfAttn)(h, attentionMask, cache.get());
  }
  return feedForward(mx::add(x, mixed));
}

namespace {

// One flag per layer, in layer order, from which the segment schedule is made.
std::vector<bool> linearLayersOf(const Qwen3NextConfiguration& c) {
  std::vector<bool> linear;
  for (int i = 0; i < c.hiddenLayers; ++i) linear.push_back(c.isLinearLayer(i));
  return linear;
}

}  // namespace

// The schedule has to be initialized before the compiled segments, whose number is its size. Their
// callbacks receive the model as an argument instead of capturing it. The layers exist before they
// are registered and before any segment can ask for them.
Qwen3NextModelInner::Qwen3NextModelInner(const Qwen3NextConfiguration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      faIdx(c.fullAttentionInterval - 1),
      decodeSegments(CompiledDecodeSegment::schedule(linearLayersOf(c))),
      compiledSegments(
          static_cast<int>(decodeSegments.size()),
          [](Qwen3NextModelInner& inner, int i) { return inner.decodeSegmentModules(i); },
          [](Qwen3NextModelInner& inner, const std::vector<mx::array>& inputs, int i) {
            return inner.decodeSegmentBody(i, inputs);
          }) {
  for (int i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(c, i));
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerCompiledTrace(compiledSegments);
}

// Names the modules whose parameters a segment's trace reads. It must match the segment body: the
// last segment also applies the final norm, so that norm belongs to its list and to no other.
std::vector<std::shared_ptr<nn::Module>> Qwen3NextModelInner::decodeSegmentModules(int segment) {
  const auto& s = decodeSegments[static_cast<std::size_t>(segment)];
  std::vector<std::shared_ptr<nn::Module>> modules;
  for (int layer : s.layerIndices()) modules.push_back(layers[static_cast<std::size_t>(layer)]);
  if (static_cast<std::size_t>(segment) + 1 == decodeSegments.size()) modules.push_back(norm);
  return modules;
}

// Inputs are the hidden state, then the attention result and gate if an attention layer is to be
// finished, then a window and a state per linear layer. Outputs are the hidden state, the new
// pairs, then queries, gate, keys and values if another attention layer is begun. A segment that
// finishes layer 3, runs 4 to 6 and begins 7 takes 1 + 2 + 6 = 9 arrays and returns 1 + 6 + 4 =
// 11.
std::vector<mx::array> Qwen3NextModelInner::decodeSegmentBody(int segment,
                                                              const std::vector<mx::array>& x) {
  const auto& s = decodeSegments[static_cast<std::size_t>(segment)];
  auto h = x[0];
  if (s.attentionPostLayer) {
    auto& p = *layers[static_cast<std::size_t>(*s.attentionPostLayer)];
    // The incoming hidden state is the one from before the attention layer's input norm, so it
    // serves as the residual for the result computed between the segments.
    h = p.feedForward(mx::add(h, p.selfAttn->output(x[1], x[2])));
  }
  std::vector<mx::array> out = {h};
  const std::size_t offset = static_cast<std::size_t>(s.stateInputOffset());
  for (std::size_t n = 0; n < s.linearLayers.size(); ++n) {
    auto& l = *layers[static_cast<std::size_t>(s.linearLayers[n])];
    // No mask is passed, which is why the caller turns to the layer-by-layer route when the state
    // cache asks for one.
    auto [a, window, state] = l.linearAttn->forward((*l.inputLayerNorm)(h), x[offset + 2 * n],
                                                    x[offset + 2 * n + 1], std::nullopt);
    h = l.feedForward(mx::add(h, a));
    out.push_back(window);
    out.push_back(state);
  }
  // The first slot was filled before the linear layers ran and is replaced by their result. It
  // stays unnormalized when an attention layer follows, as the next segment needs it as a
  // residual.
  out[0] = h;
  if (!s.attentionPreLayer) {
    if (static_cast<std::size_t>(segment) + 1 == decodeSegments.size()) out[0] = (*norm)(h);
    return out;
  }
  auto& q = *layers[static_cast<std::size_t>(*s.attentionPreLayer)];
  auto [queries, gate, keys, values] = q.selfAttn->project((*q.inputLayerNorm)(h));
  // The decode loop reads these by position from the attention offset: queries at 0, gate at 1,
  // keys at 2 and values at 3. A change of order must be made in both places.
  out.insert(out.end(), {queries, gate, keys, values});
  return out;
}

// A trace is tied to the module structure it was recorded from. When that structure has changed
// since the last check, the old traces are dropped before they can be run.
void Qwen3NextModelInner::invalidateTracesOfChangedModules() {
  if (tracedStructure_.changed(compiledTraceStructure(*this))) compiledSegments.invalidate();
}

// Returns the normalized hidden state for one token, or nothing when the caches or the type don't
// suit the traces. All the refusals come before the first cache is written, so the caller can
// start again layer by layer from unchanged caches. A new condition has to be placed ahead of the
// segment loop too.
std::optional<mx::array> Qwen3NextModelInner::compiledDecode(const mx::array& tokens,
                                                             const KVCacheList& cache) {
  const TracedModuleReading reading;
  auto h = (*embedTokens)(tokens);
  // bfloat16 and float32 models decode layer by layer.
  if (h.dtype() != mx::float16) return std::nullopt;
  if (cache.size() != layers.size()) return std::nullopt;
  if (auto* first = dynamic_cast<MambaCache*>(cache[static_cast<std::size_t>(ssmIdx)].get())) {
    if (first->makeMask(1)) return std::nullopt;
  }
  // Attention below runs with no mask, so a cache that calls for one, even for a single token,
  // rules this route out.
  const auto& attentionCache = cache[static_cast<std::size_t>(faIdx)];
  if (!attentionCache || !createAttentionMask(h, attentionCache.get()).isNone())
    return std::nullopt;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& c = cache[i];
    if (!c) return std::nullopt;
    if (layers[i]->isLinear) {
      auto* mamba = dynamic_cast<MambaCache*>(c.get());
      // Both state slots must already hold arrays, because they become inputs of a trace. A fresh
      // cache therefore takes the layer-by-layer route first, which fills them.
      if (!mamba || !(*mamba)[0] || !(*mamba)[1]) return std::nullopt;
    } else if (dynamic_cast<ArraysCache*>(c.get()) || !usesPlainAttentionCacheRoute(*c)) {
      return std::nullopt;
    }
  }
  invalidateTracesOfChangedModules();
  // Holds the attention result and gate from one segment to the next, and is empty before a
  // segment that has no attention layer to finish.
  std::vector<mx::array> carry;
  for (std::size_t i = 0; i < decodeSegments.size(); ++i) {
    const auto& s = decodeSegments[i];
    std::vector<mx::array> inputs = {h};
    inputs.insert(inputs.end(), carry.begin(), carry.end());
    for (int l : s.linearLayers) {
      // The unchecked cast relies on the test of every linear layer's cache above.
      auto* mamba = static_cast<MambaCache*>(cache[static_cast<std::size_t>(l)].get());
      inputs.push_back(*(*mamba)[0]);
      inputs.push_back(*(*mamba)[1]);
    }
    auto outputs = compiledSegments(*this, static_cast<int>(i), inputs);
    h = outputs[0];
    for (std::size_t n = 0; n < s.linearLayers.size(); ++n) {
      auto* mamba =
          static_cast<MambaCache*>(cache[static_cast<std::size_t>(s.linearLayers[n])].get());
      // Output 0 is the hidden state, so the pair of the n-th linear layer sits at 2n + 1 and 2n +
      // 2: for the third layer, 5 and 6. A segment only returns arrays, so the slots and the
      // counters have to be brought up to date here.
      mamba->setSlot(0, outputs[2 * n + 1]);
      mamba->setSlot(1, outputs[2 * n + 2]);
      mamba->advance(1);
      mamba->setOffset(mamba->offset() + 1);
    }
    carry.clear();
    if (!s.attentionPreLayer) continue;
    const auto g = static_cast<std::size_t>(s.attentionOutputOffset());
    auto& attention = *layers[static_cast<std::size_t>(*s.attentionPreLayer)]->selfAttn;
    KVCache* c = cache[static_cast<std::size_t>(*s.attentionPreLayer)].get();
    // Rotation and cache update read and change the cache object, which a segment never sees, so
    // they run between two segments. The order is that of the attention layer's own call: rotate
    // both, then update.
    auto queries = applyRotaryPosition(*attention.rope, outputs[g], c);
    auto keys = applyRotaryPosition(*attention.rope, outputs[g + 2], c);
    auto o = attentionWithCacheUpdate(queries, keys, outputs[g + 3], c, attention.scale,
                                      AttentionMaskMode::none());
    // This order is what the next segment expects as its second and third inputs.
    carry = {o, outputs[g + 1]};
  }
  return h;
}

mx::array Qwen3NextModelInner::operator()(const mx::array& tokens,
                                          const std::optional<KVCacheList>& cache, bool compiled) {
  const TracedModuleReading reading;
  checkCacheCount(cache, layers.size());
  // Only a batch of single tokens with caches is tried on the compiled route. If that declines,
  // the steps below run as though it had not been tried.
  if (compiled && cache && tokens.ndim() == 2 && tokens.shape(1) == 1) {
    if (auto h = compiledDecode(tokens, *cache)) return *h;
  }
  auto h = (*embedTokens)(tokens);
  auto cacheAt = [&cache](int i) {
    return cache ? (*cache)[static_cast<std::size_t>(i)] : KVCachePtr();
  };
  // Both masks are made before any layer runs, because the layers advance the caches the masks are
  // derived from. One attention cache and one state cache stand for all of their kind, so the
  // caches must move in step. Without a state cache there is no linear mask.
  const auto attentionMask = createAttentionMask(h, cacheAt(faIdx).get());
  std::optional<mx::array> linearMask;
  if (auto* first = dynamic_cast<MambaCache*>(cacheAt(ssmIdx).get()))
    linearMask = first->makeMask(h.shape(1));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, attentionMask, linearMask, cacheAt(static_cast<int>(i)));
  }
  // The compiled route applies this norm in its last segment, so callers get normalized states
  // either way.
  return (*norm)(h);
}

// The key-value head counts have one entry per layer, linear layers included. With tied embeddings
// no output head is created or registered, and its absence is what later selects the embedding
// matrix.
Qwen3NextModel::Qwen3NextModel(const Qwen3NextConfiguration& configuration)
    : vocabularySize(configuration.vocabularySize),
      model(std::make_shared<Qwen3NextModelInner>(configuration)),
      configuration(configuration),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings) {
    lmHead =
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array Qwen3NextModel::operator()(const mx::array& tokens,
                                     const std::optional<KVCacheList>& cache) {
  return (*this)(tokens, cache, true);
}

mx::array Qwen3NextModel::operator()(const mx::array& tokens,
                                     const std::optional<KVCacheList>& cache, bool compiledDecode) {
  auto h = (*model)(tokens, cache, compiledDecode);
  // An empty head means tied weights: the embedding matrix then maps hidden states to vocabulary
  // scores.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// Caches are matched to layers by index, so there must be one per layer, in layer order and of the
// right kind. The generation parameters affect only the attention caches.
KVCacheList Qwen3NextModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) {
      caches.push_back(std::make_shared<MambaCache>());
    } else {
      caches.push_back(makeAttentionKVCache(parameters));
    }
  }
  return caches;
}

// Gives the same sequence of kinds without generation parameters, so the attention caches are
// plain ones.
KVCacheList Qwen3NextModel::makeCache() const {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) {
      caches.push_back(std::make_shared<MambaCache>());
    } else {
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return caches;
}

namespace {

// The final norm's suffix has no leading dot, so it matches both the bare key and one with a
// prefix.
bool isShiftedNorm(const std::string& key) {
  for (const char* suffix : {".input_layernorm.weight", ".post_attention_layernorm.weight",
                             "model.norm.weight", ".q_norm.weight", ".k_norm.weight"}) {
    if (key.ends_with(suffix)) return true;
  }
  return false;
}

// Published kernels are [C, 1, K], so a last axis of 4 marks one; after conversion the shape is
// [C, K, 1] and no longer matches.
bool isPublishedConvolution(const std::string& key, const mx::array& value) {
  return key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 &&
         value.shape(-1) != 1;
}

}  // namespace

Weights Qwen3NextModel::sanitize(Weights weights) {
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  // Tensors of the multi-token-prediction part have no module in this model, so they are dropped
  // wherever "mtp." occurs in the key.
  std::erase_if(weights,
                [](const auto& entry) { return entry.first.find("mtp.") != std::string::npos; });
  // The published checkpoints store the convolutions [C, 1, K] and the RMS norms as offsets
  // from 1; a checkpoint already in this model's layout stores neither. The layout of the
  // convolutions tells them apart, whatever the first layer's feed-forward block is.
  const bool published = std::any_of(weights.begin(), weights.end(), [](const auto& entry) {
    return isPublishedConvolution(entry.first, entry.second);
  });
  weights = stackGatedMlpExperts(std::move(weights), configuration.hiddenLayers,
                                 configuration.numExperts);
  if (!published) return weights;
  for (auto& [key, value] : weights) {
    if (isPublishedConvolution(key, value)) {
      // Turns [C, 1, 4] into [C, 4, 1], with the channel axis last.
      value = mx::swapaxes(value, 1, 2);
    } else if (value.ndim() == 1 && isShiftedNorm(key)) {
      // A stored offset of 0.02 becomes a scale of 1.02. The constant takes the tensor's own type,
      // so the addition doesn't widen it. Running the clean-up on converted weights adds nothing
      // more, because no convolution then looks published.
      value = mx::add(value, mx::array(1.0f, value.dtype()));
    }
  }
  return weights;
}

// Hands out the decoder layers themselves, shared with the model, so a change made to them through
// this list affects the model.
std::vector<std::shared_ptr<nn::Module>> Qwen3NextModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

std::optional<ToolCallFormat> Qwen3NextModel::toolCallFormat() const {
  return ToolCallFormat::xmlFunction;
}

std::optional<ReasoningConfig> Qwen3NextModel::reasoningConfig() const {
  return QwenReasoningProtocol::tagged();
}

}  // namespace VantrelLLM
