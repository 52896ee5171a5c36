/*
 * Builds and runs a pre-norm transformer decoder on MLX arrays from one layout struct. The layout
 * is checked first, since the constructors multiply and allocate from its numbers without testing
 * them again. On a forward pass, token ids become embeddings, the masks are built from the caches
 * as they stand, the blocks run in order while their attention extends those caches, and the final
 * norm feeds the output head. Blocks choose between fused kernels and step-by-step code by the
 * exact class of their parts, so subclasses keep their own behaviour. Free helpers turn
 * configuration values into layout fields and filter checkpoint weights.
 */
#include "VantrelLLM/DenseDecoder.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <typeinfo>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/FP8Weights.h"
#include "VantrelCommon/model/FusedAttentionBlock.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/GatedMLP.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

// Callers build the problem text before the call even when the condition holds, so its arguments
// must be valid on the passing path too. That is why check tests the optional window before
// dereferencing it in a message.
void require(bool condition, const std::string& context, const std::string& problem) {
  if (!condition) throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
}

std::string atLeast(const std::string& key, int minimum, int value) {
  return key + " must be at least " + std::to_string(minimum) + ", got " + std::to_string(value);
}

}  // namespace

// The side limits are tested first, so the product stays below 2^62 and cannot overflow for
// non-negative sizes. A 2^20 by 2^20 matrix is just accepted; 2^21 by 2^20 is refused although
// both sides fit.
bool fitsMatrix(std::int64_t rows, std::int64_t columns) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  return rows <= limit && columns <= limit && rows * columns <= (std::int64_t{1} << 40);
}

void DecoderLayout::check(const std::string& context) const {
  require(hiddenSize >= 1, context, atLeast("hidden_size", 1, hiddenSize));
  require(hiddenLayers >= 0, context,
          "num_hidden_layers must not be negative, got " + std::to_string(hiddenLayers));
  require(hiddenLayers <= kMaximumDecoderLayers, context,
          "num_hidden_layers must be at most " + std::to_string(kMaximumDecoderLayers) + ", got " +
              std::to_string(hiddenLayers));
  require(intermediateSize >= 1, context, atLeast("intermediate_size", 1, intermediateSize));
  require(attentionHeads >= 1, context, atLeast("num_attention_heads", 1, attentionHeads));
  require(kvHeads >= 1, context, atLeast("num_key_value_heads", 1, kvHeads));
  // The remainder is defined only because kvHeads was found to be at least 1 above. With 32 query
  // heads, 8 key/value heads pass, one for 4 queries; 6 fail.
  require(attentionHeads % kvHeads == 0, context,
          "num_attention_heads (" + std::to_string(attentionHeads) +
              ") must be a multiple of num_key_value_heads (" + std::to_string(kvHeads) + ")");
  require(headDim >= 1, context, atLeast("head_dim", 1, headDim));
  require(headDim % 2 == 0, context,
          "head_dim must be even for the rotary embedding, got " + std::to_string(headDim));
  require(vocabularySize >= 1, context, atLeast("vocab_size", 1, vocabularySize));
  // The cast cannot wrap, because a negative hiddenLayers has already been refused.
  require(layerKVHeads.empty() || layerKVHeads.size() == static_cast<std::size_t>(hiddenLayers),
          context, "one key/value head count per layer is needed");
  // The comparison alone would refuse NaN but let infinity through. An epsilon of exactly 0 is
  // accepted.
  require(std::isfinite(rmsNormEps) && rmsNormEps >= 0, context,
          "rms_norm_eps must be a finite number not below 0");
  // Widened before multiplying: 65536 heads of width 65536 would overflow a 32-bit int. Once
  // fitsMatrix has accepted these widths, the int products heads * headDim and kvHeads * headDim
  // in the attention constructor cannot overflow.
  const std::int64_t qWidth = std::int64_t{attentionHeads} * headDim;
  const std::int64_t kvWidth = std::int64_t{kvHeads} * headDim;
  require(fitsMatrix(qWidth, hiddenSize) && fitsMatrix(kvWidth, hiddenSize) &&
              fitsMatrix(intermediateSize, hiddenSize) && fitsMatrix(vocabularySize, hiddenSize),
          context, "the layer sizes are too large");
  if (slidingWindow) {
    require(*slidingWindow >= 1, context, atLeast("sliding_window", 1, *slidingWindow));
  }
  // Calling an empty std::function would throw std::bad_function_call, so that case is stopped
  // here. The layer made by the trial call below is discarded; an attention layer makes its own
  // from the same factory.
  if (!rope) runtime::fatal("DecoderLayout without a rotary layer");
  // The refusal of the rotary factory surfaces here, before any block is built.
  rope();
}

// The projection widths read the members heads, kvHeads and headDim, which works because those are
// declared before the projections in the class. With hiddenSize 4096, 32 heads, 8 key/value heads
// and headDim 128, q_proj is 4096 wide, k_proj and v_proj 1024, and scale is about 0.088.
DecoderAttention::DecoderAttention(const DecoderLayout& layout)
    : heads(layout.attentionHeads),
      kvHeads(layout.kvHeads),
      headDim(layout.headDim),
      scale(std::pow(static_cast<float>(layout.headDim), -0.5f)),
      wq(std::make_shared<nn::Linear>(layout.hiddenSize, heads * headDim, layout.qkvBias)),
      wk(std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, layout.qkvBias)),
      wv(std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, layout.qkvBias)),
      wo(std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, layout.outputBias)),
      rope(layout.rope()) {
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  // Both norms are set or both stay null. The forward pass tests qNorm alone before using the two,
  // so a subclass must keep them paired.
  if (layout.qkNorm) {
    qNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
    kNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
  }
}

mx::array DecoderAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The three projections in one pass over x where the kernels cover them.
  const auto qkv = jointLinear(x, {wq.get(), wk.get(), wv.get()});
  // The -1 resolves to the head width: a 4096-wide projection with 32 heads becomes [B, L, 32,
  // 128]. The head norms below work on that last axis, so they must follow the split.
  auto q = mx::reshape(qkv[0], {B, L, heads, -1});
  auto k = mx::reshape(qkv[1], {B, L, kvHeads, -1});
  auto v = mx::reshape(qkv[2], {B, L, kvHeads, -1});
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  return attendHeads(std::move(q), std::move(k), std::move(v), mask, cache);
}

// The default constructor leaves the counts and scale uninitialised, so a subclass that uses it
// must call this before attendHeads or blockLayers reads them. No projection is made here; the
// subclass must also set wo, which attendHeads dereferences.
void DecoderAttention::takeShape(const DecoderLayout& layout) {
  heads = layout.attentionHeads;
  kvHeads = layout.kvHeads;
  headDim = layout.headDim;
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  rope = layout.rope();
}

mx::array DecoderAttention::attendHeads(mx::array q, mx::array k, mx::array v,
                                        const AttentionMaskMode& mask, KVCache* cache,
                                        const std::optional<mx::array>& queryScale) {
  // B and L are read before the transposes, after which axis 1 holds the heads and the length has
  // moved to axis 2.
  const int B = q.shape(0);
  const int L = q.shape(1);
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  v = mx::transpose(v, {0, 2, 1, 3});
  // The offset is read before the cache takes this step's positions.
  q = applyRotaryPosition(*rope, q, cache);
  // Keys take the same offset as the queries because the cache is not extended until
  // attentionWithCacheUpdate. Moving that call up would rotate this step's positions as if they
  // came later.
  k = applyRotaryPosition(*rope, k, cache);
  // Applied to the rotated queries in [B, Nq, L, D] order, so the array must broadcast against
  // that shape, not against the [B, L, Nq, D] of the arguments.
  if (queryScale) q = q * *queryScale;
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  // The heads go back next to their features before the reshape; without the transpose, values of
  // different positions would be joined into one row. The -1 becomes Nq * D, the input width of
  // o_proj.
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1});
  return (*wo)(o);
}

// gate and up share one shape because their outputs are multiplied element by element; down then
// returns to the model width.
DecoderMLP::DecoderMLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias)) {
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

mx::array DecoderMLP::operator()(const mx::array& x) {
  // The order here is gate, down, up, whereas residualSwiGLUMLP in DecoderBlock takes gate, up,
  // down. All three are the same type, so the compiler will not catch a swap.
  return swiGLUMLPForward(*gate, *down, *up, x);
}

// Only down is reused from the base class, and it is assigned in the body because a derived class
// cannot initialise a base member in its list. The inherited gate and up stay null.
DecoderFusedGatedMLP::DecoderFusedGatedMLP(int dimensions, int hiddenDimensions,
                                           const std::string& inputKey,
                                           const std::string& outputKey)
    : gateUp(std::make_shared<nn::Linear>(dimensions, 2 * hiddenDimensions, false)) {
  down = std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false);
  registerModule(inputKey, gateUp);
  registerModule(outputKey, down);
}

mx::array DecoderFusedGatedMLP::operator()(const mx::array& x) {
  // The split is along the feature axis, and the order matters: the first half passes through
  // SiLU, the second multiplies it unchanged. With hiddenDimensions 8192 the projection is 16384
  // wide and each half 8192.
  const auto halves = mx::split((*gateUp)(x), 2, -1);
  return (*down)(nn::silu(halves[0]) * halves[1]);
}

// The inherited gate, down and up all stay null here, so code holding a DecoderMLP pointer must
// not read them without checking the exact class.
DecoderGELUMLP::DecoderGELUMLP(int dimensions, int hiddenDimensions, bool bias,
                               nn::GELU::Approximation approximation, const std::string& inputKey,
                               const std::string& outputKey)
    : input(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias)),
      output(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias)),
      approximation(approximation) {
  registerModule(inputKey, input);
  registerModule(outputKey, output);
}

mx::array DecoderGELUMLP::operator()(const mx::array& x) {
  const auto h = (*input)(x);
  return (*output)(approximation == nn::GELU::Approximation::tanh ? nn::geluApproximate(h)
                                                                  : nn::gelu(h));
}

DecoderBlock::DecoderBlock(const DecoderLayout& layout)
    : DecoderBlock(layout, std::make_shared<DecoderAttention>(layout),
                   std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize,
                                                layout.mlpBias)) {}

// The parameters are moved into members of the same name, so the body needs this-> to reach the
// layers; the bare names would register empty pointers.
DecoderBlock::DecoderBlock(const DecoderLayout& layout, std::shared_ptr<DecoderAttention> attention,
                           std::shared_ptr<DecoderMLP> mlp)
    : attention(std::move(attention)),
      mlp(std::move(mlp)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)) {
  registerModule("self_attn", this->attention);
  registerModule("mlp", this->mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// The pointers are borrowed, so the result must not outlive this attention layer or inputNorm.
// queryNorm and keyNorm are null when the layout has no head norms.
VantrelCommon::AttentionBlockLayers DecoderAttention::blockLayers(nn::UnaryLayer* inputNorm) const {
  VantrelCommon::AttentionBlockLayers layers;
  layers.inputNorm = inputNorm;
  layers.q = wq.get();
  layers.k = wk.get();
  layers.v = wv.get();
  layers.o = wo.get();
  layers.queryNorm = qNorm.get();
  layers.keyNorm = kNorm.get();
  layers.rope = rope.get();
  layers.heads = heads;
  layers.kvHeads = kvHeads;
  layers.headDim = headDim;
  layers.scale = scale;
  return layers;
}

mx::array DecoderBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                   KVCache* cache) {
  // The plain attention half as one fused operation for a decoding step where the kernels and
  // the cache serve it.
  std::optional<mx::array> fused;
  // The exact type is compared because a subclass would also pass a dynamic_cast, and its
  // overridden operator() would then be bypassed.
  if (typeid(*attention) == typeid(DecoderAttention)) {
    fused = VantrelCommon::fusedResidualAttention(h, attention->blockLayers(inputLayerNorm.get()),
                                                  mask, cache);
  }
  // The fused result already contains the residual h, so it must not be added again. The fallback
  // extends the cache itself and so relies on a declined fused call having left the cache as it
  // was.
  auto x = fused ? *fused : h + (*attention)((*inputLayerNorm)(h), mask, cache);
  // The plain gated MLP as one fused operation where the kernels cover its layers.
  if (typeid(*mlp) == typeid(DecoderMLP))
    return residualSwiGLUMLP(x, *postAttentionLayerNorm, *mlp->gate, *mlp->up, *mlp->down);
  // DecoderFusedGatedMLP and DecoderGELUMLP come this way; the fused call above would dereference
  // their null gate and up.
  return x + (*mlp)((*postAttentionLayerNorm)(x));
}

// Having no list at all is accepted, as are surplus caches: 33 for 32 layers pass and the last is
// not read, while 30 throw.
void checkCacheCount(const std::optional<KVCacheList>& cache, std::size_t layers) {
  if (cache && cache->size() < layers) {
    throw KVCacheError("the model has " + std::to_string(layers) + " layers but was given " +
                       std::to_string(cache->size()) + " caches");
  }
}

namespace {

// The bounds test also covers a model without blocks, where firstBlock returns 0 and the list may
// be empty.
const KVCache* cacheAt(const std::optional<KVCacheList>& cache, std::size_t i) {
  return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
}

// The index of the first block that slides (or not), 0 when there is none.
std::size_t firstBlock(const std::vector<std::shared_ptr<DecoderBlock>>& blocks, bool slides) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i]->slidingWindowAttention == slides) return i;
  }
  // When every block slides, the full mask is therefore still built, against block 0's cache, but
  // no block picks it.
  return 0;
}

bool anySlides(const std::vector<std::shared_ptr<DecoderBlock>>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [](const auto& block) { return block->slidingWindowAttention; });
}

}  // namespace

// One cache stands for all blocks of its kind, which assumes those caches hold the same positions.
// If blocks 1 and 2 of three slide, cache 0 shapes the full mask and cache 1 the windowed one.
// Build this before the blocks run, since they advance the caches.
DecoderMasks::DecoderMasks(const mx::array& h,
                           const std::vector<std::shared_ptr<DecoderBlock>>& blocks,
                           const std::optional<KVCacheList>& cache,
                           std::optional<int> slidingWindow)
    : full(createAttentionMask(h, cacheAt(cache, firstBlock(blocks, false)))) {
  if (anySlides(blocks)) {
    sliding = createAttentionMask(h, cacheAt(cache, firstBlock(blocks, true)), slidingWindow);
  }
}

// Returns a reference into this object, which must outlive its use by the block.
const AttentionMaskMode& DecoderMasks::operator()(const DecoderBlock& block) const {
  return block.slidingWindowAttention && sliding ? *sliding : full;
}

// The lambda may capture layout by reference because the builder is called only during
// construction and is not stored.
DecoderModelInner::DecoderModelInner(const DecoderLayout& layout)
    : DecoderModelInner(layout, [&layout](int) { return std::make_shared<DecoderBlock>(layout); }) {
}

DecoderModelInner::DecoderModelInner(const DecoderLayout& layout, const BlockBuilder& makeBlock)
    : DecoderModelInner(layout, makeBlock,
                        std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)) {}

// norm is declared before finalNorm, so the cast reads the parameter before it is moved from.
// Swapping the two members in the class would leave norm null. The layout must have passed check,
// as a negative layer count would turn into a huge reserve.
DecoderModelInner::DecoderModelInner(const DecoderLayout& layout, const BlockBuilder& makeBlock,
                                     std::shared_ptr<nn::UnaryLayer> finalNorm,
                                     const DecoderModelKeys& keys)
    : embedTokens(std::make_shared<nn::Embedding>(layout.vocabularySize, layout.hiddenSize)),
      norm(std::dynamic_pointer_cast<nn::RMSNorm>(finalNorm)),
      finalNorm(std::move(finalNorm)) {
  layers.reserve(layout.hiddenLayers);
  for (int i = 0; i < layout.hiddenLayers; ++i) layers.push_back(makeBlock(i));
  // Flags are only switched on, so one already set by makeBlock survives a false entry. A list of
  // {false, true} for three layers marks layer 1 alone, and without a window the list is ignored.
  if (layout.slidingWindow) {
    slidingWindow = layout.slidingWindow;
    for (std::size_t i = 0; i < layers.size() && i < layout.slidingLayers.size(); ++i) {
      if (layout.slidingLayers[i]) layers[i]->slidingWindowAttention = true;
    }
  }
  registerModule(keys.embedding, embedTokens);
  registerModules(keys.layers, layers);
  registerModule(keys.norm, this->finalNorm);
}

mx::array DecoderModelInner::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  // Runs before any block, so a short list fails with no cache extended, and the indexing in the
  // loop stays in range.
  checkCacheCount(cache, layers.size());
  auto h = embed(tokens);
  const DecoderMasks masks(h, layers, cache, slidingWindow);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, masks(*layers[i]), cache ? (*cache)[i].get() : nullptr);
  }
  return (*finalNorm)(h);
}

mx::array DecoderModelInner::embed(const mx::array& tokens) {
  return (*embedTokens)(tokens);
}

bool DecoderModelInner::hasSlidingBlocks() const {
  return anySlides(layers);
}

// kvHeads_ ends up with one entry per layer: 32 layers with kvHeads 8 give 32 eights unless the
// layout lists its own counts. An untied head is created even when the checkpoint is to decide,
// and sanitize may drop it later.
DenseDecoderModel::DenseDecoderModel(const DecoderLayout& layout,
                                     std::shared_ptr<DecoderModelInner> inner,
                                     const std::string& innerKey)
    : vocabularySize(layout.vocabularySize),
      model(std::move(inner)),
      tieWordEmbeddings_(layout.tieWordEmbeddings),
      headFromCheckpoint_(layout.headFromCheckpoint && !layout.tieWordEmbeddings),
      kvHeads_(layout.layerKVHeads.empty() ? std::vector<int>(layout.hiddenLayers, layout.kvHeads)
                                           : layout.layerKVHeads) {
  registerModule(innerKey, model);
  if (!layout.tieWordEmbeddings) {
    lmHead =
        std::make_shared<nn::Linear>(layout.hiddenSize, layout.vocabularySize, layout.headBias);
    registerModule("lm_head", lmHead);
  }
}

mx::array DenseDecoderModel::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  return head((*model)(tokens, cache));
}

// Runs the whole sequence without a cache, then applies the vocabulary-wide head to the chosen
// rows only: 3 positions of a 500-token input cost 3 rows of logits.
mx::array DenseDecoderModel::logitsAt(const mx::array& tokens, const std::vector<int>& positions) {
  return head(rowPositions((*model)(tokens, std::nullopt), positions));
}

// The pointer is tested at each call, so a head dropped by sanitize is replaced by the embedding
// table from then on.
mx::array DenseDecoderModel::head(const mx::array& h) const {
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

Weights DenseDecoderModel::sanitize(Weights weights) {
  weights =
      filterLMHeadWeights(droppingRotaryInverseFrequencies(std::move(weights)), tieWordEmbeddings_);
  // This changes the model as well as the weights, so sanitize needs the complete set: a partial
  // one lacking this key would discard the head.
  if (headFromCheckpoint_ && !weights.contains("lm_head.weight")) lmHead.reset();
  return weights;
}

// The list follows block order, because the forward pass pairs block i with cache i.
KVCacheList DenseDecoderModel::newCache(const std::optional<GenerateParameters>& parameters) {
  if (!model->hasSlidingBlocks()) return LLMModel::newCache(parameters);
  KVCacheList caches;
  caches.reserve(model->layers.size());
  for (const auto& block : model->layers) {
    caches.push_back(makeHybridAttentionKVCache(parameters, model->slidingWindow,
                                                block->slidingWindowAttention));
  }
  return caches;
}

// The returned pointers share ownership of the model's own blocks, so changes made through them
// affect the model.
std::vector<std::shared_ptr<nn::Module>> DenseDecoderModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

// The division truncates, so 4096 over 32 gives 128 and 100 over 3 gives 33. The 0 returned
// without heads avoids dividing by zero and is refused later by DecoderLayout::check.
int headDimensionsOr(std::optional<int> headDimensions, int hiddenSize, int attentionHeads) {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// A factor of 0.25 on a 128-wide head rotates 32 features; 0.4 on 64 gives 25.6, cut to 25, which
// checkPartialRotaryFactor refuses as odd.
int partialRotaryDimensions(float factor, int headDim) {
  return static_cast<int>(factor * static_cast<float>(headDim));
}

void checkPartialRotaryFactor(float factor, int headDim, const std::string& context) {
  // Comes before the conversion to int, which is undefined for values out of range. NaN fails both
  // comparisons and is refused too.
  require(factor >= 0 && factor <= 1, context, "partial_rotary_factor must be between 0 and 1");
  const int dimensions = partialRotaryDimensions(factor, headDim);
  require(dimensions % 2 == 0, context,
          "the rotated part of a head must be even, got " + std::to_string(dimensions));
}

std::vector<bool> slidingLayersOf(const std::vector<std::string>& layerTypes, int n) {
  // The clamp is needed because this can run on counts not yet checked: a negative n would become
  // a huge vector size. A count above the maximum is cut here and still refused by
  // DecoderLayout::check.
  std::vector<bool> sliding(std::clamp(n, 0, kMaximumDecoderLayers), false);
  for (std::size_t i = 0; i < sliding.size() && i < layerTypes.size(); ++i) {
    sliding[i] = layerTypes[i] == "sliding_attention";
  }
  return sliding;
}

std::vector<bool> windowLayersOf(int firstSlidingLayer,
                                 const std::optional<std::vector<std::string>>& layerTypes, int n) {
  // A list that is present but empty still wins, and then no block slides.
  if (layerTypes) return slidingLayersOf(*layerTypes, n);
  std::vector<bool> sliding(std::clamp(n, 0, kMaximumDecoderLayers), false);
  for (std::size_t i = 0; i < sliding.size(); ++i) {
    // Compared as signed numbers, so a negative firstSlidingLayer makes all blocks slide instead
    // of wrapping to a huge index. With 2 and n = 4 the result is false, false, true, true.
    sliding[i] = static_cast<std::int64_t>(i) >= firstSlidingLayer;
  }
  return sliding;
}

void slideEveryBlock(DecoderLayout& layout, std::optional<int> window, int n) {
  if (!window) return;
  // Both fields are set together because DecoderModelInner ignores the flags without a window.
  layout.slidingWindow = window;
  layout.slidingLayers.assign(std::clamp(n, 0, kMaximumDecoderLayers), true);
}

void checkRopeScalingFactor(const std::optional<StringOrNumberMap>& scaling,
                            const std::string& context) {
  if (!scaling) return;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return;
  // A factor that does not read as a number passes here, just like a missing one; zero, negatives,
  // infinity and NaN are refused.
  if (auto value = factor->second.asFloat()) {
    require(std::isfinite(*value) && *value > 0, context,
            "rope_scaling factor must be a positive number");
  }
}

Weights droppingRotaryInverseFrequencies(Weights weights) {
  // Matches anywhere in the key, so the entries go whatever module prefix they carry.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

Weights foldingFP8WeightScales(Weights weights) {
  return foldFP8Weights(std::move(weights));
}

}  // namespace VantrelLLM
