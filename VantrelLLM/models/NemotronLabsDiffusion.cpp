/*
 * Runs a decoder stack that can attend causally or in both directions over the same weights,
 * followed by a separate output head. The configuration settles the rotary base and supplies a
 * layout from which the encoder builds identical layers. Its forward method is the shared path: it
 * derives the start position from the cache, computes the optional query scale once, picks the
 * mask and passes both through the layers. The model's public calls differ in direction, cache use
 * and which positions reach the head. Adapter layers are found on demand and remembered until
 * invalidated.
 */
#include "VantrelLLM/models/NemotronLabsDiffusion.h"

#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/GatedMLP.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/Llama4QueryScaling.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

namespace {

// Applies when neither the top level nor "rope_parameters" gives a base.
constexpr float kDefaultRopeTheta = 1000000;

// Returns nothing when the map or its "rope_theta" entry is absent, which lets callers chain their
// own fallback.
std::optional<float> ropeParametersTheta(const std::optional<StringOrNumberMap>& parameters) {
  if (!parameters) return std::nullopt;
  auto theta = parameters->find("rope_theta");
  if (theta == parameters->end()) return std::nullopt;
  return theta->second.asFloat();
}

}  // namespace

const ConfigurationKeys<NemotronLabsDiffusionConfiguration>&
NemotronLabsDiffusionConfiguration::keys() {
  using C = NemotronLabsDiffusionConfiguration;
  // The key-value head default is computed from the record, so attentionHeads must already be
  // filled in when it runs: 32 heads with no key-value entry give 32.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .with(llamaSizeKeys<C>)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .optional(llamaKeys::headDim, &C::headDimensions)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            // Resolved against "rope_parameters" in decode().
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .optional("rope_parameters", &C::ropeParameters)
                            .defaulted(llamaKeys::attentionBias, &C::attentionBias)
                            .defaulted(llamaKeys::mlpBias, &C::mlpBias)
                            .defaulted("mask_token_id", &C::maskTokenId)
                            .defaulted("block_size", &C::blockSize)
                            .defaulted("dlm_paradigm", &C::dlmParadigm)
                            .optional("sliding_window", &C::slidingWindow)
                            .defaulted("attention_dropout", &C::attentionDropout);
  return k;
}

NemotronLabsDiffusionConfiguration NemotronLabsDiffusionConfiguration::decode(
    const json::Decoder& decoder) {
  const auto container = decoder.container();
  auto record = keys().decode(container);
  // The container is asked again because the record cannot tell an absent key from a defaulted
  // one. An explicit top-level value is kept; otherwise the nested one is used, then 1000000.
  if (!container.optional<float>(llamaKeys::ropeTheta)) {
    record.ropeTheta = ropeParametersTheta(record.ropeParameters).value_or(kDefaultRopeTheta);
  }
  return record;
}

void NemotronLabsDiffusionConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int NemotronLabsDiffusionConfiguration::resolvedHeadDimensions() const {
  return headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
}

// Here the nested value wins over the record's field, the reverse of decode. With 10000 at the top
// level and 500000 nested, ropeTheta holds 10000 but the layers rotate with 500000.
float NemotronLabsDiffusionConfiguration::ropeBase() const {
  return ropeParametersTheta(ropeParameters).value_or(ropeTheta);
}

// The pair is read by forward as the strength of the scaling and the original context length.
std::optional<std::pair<float, int>> NemotronLabsDiffusionConfiguration::queryScaling() const {
  return llama4QueryScaling(ropeParameters);
}

DecoderLayout NemotronLabsDiffusionConfiguration::layout() const {
  const int headDim = resolvedHeadDimensions();
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  // Captures copies, so the factory does not depend on the configuration object staying alive.
  layout.rope = [headDim, base = ropeBase(), scaling = ropeParameters,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, false, scaling, positions);
  };
  return layout;
}

void NemotronLabsDiffusionConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  // Positions are divided by the original context length.
  if (auto scaling = queryScaling(); scaling && scaling->second < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": original_max_position_embeddings of the query scaling must be positive");
  }
}

// Splits the projections into heads with the length axis still ahead of the head axis. The -1
// infers the head width from each projection, and s travels along as the per-position query
// factor.
mx::array NemotronLabsDiffusionAttention::operator()(const mx::array& x,
                                                     const std::optional<mx::array>& s,
                                                     const AttentionMaskMode& mask,
                                                     KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The three projections in one pass over x where the kernels cover them.
  const auto qkv = jointLinear(x, {wq.get(), wk.get(), wv.get()});
  return attendHeads(mx::reshape(qkv[0], {B, L, heads, -1}),
                     mx::reshape(qkv[1], {B, L, kvHeads, -1}),
                     mx::reshape(qkv[2], {B, L, kvHeads, -1}), mask, cache, s);
}

// Installs the attention subclass in the base block; the cast in the call operator depends on
// exactly this type.
NemotronLabsDiffusionDecoderLayer::NemotronLabsDiffusionDecoderLayer(const DecoderLayout& layout)
    : DecoderBlock(layout, std::make_shared<NemotronLabsDiffusionAttention>(layout),
                   std::make_shared<NemotronLabsDiffusionMLP>(
                       layout.hiddenSize, layout.intermediateSize, layout.mlpBias)) {}

mx::array NemotronLabsDiffusionDecoderLayer::operator()(const mx::array& h,
                                                        const std::optional<mx::array>& s,
                                                        const AttentionMaskMode& mask,
                                                        KVCache* cache) {
  // The typed reference gives access to the overload that takes s. The static cast is unchecked,
  // so replacing the attention object with another type would break it.
  auto& typed = static_cast<NemotronLabsDiffusionAttention&>(*attention);
  const auto x = h + typed((*inputLayerNorm)(h), s, mask, cache);
  // The feed-forward half as one operation on the CPU kernels where they cover its layers.
  return residualSwiGLUMLP(x, *postAttentionLayerNorm, *mlp->gate, *mlp->up, *mlp->down);
}

// Each layer is built from the same captured layout, as the factory ignores the layer index.
// forward casts the layers back to this type without a check.
NemotronLabsDiffusionEncoder::NemotronLabsDiffusionEncoder(
    const NemotronLabsDiffusionConfiguration& configuration)
    : DecoderModelInner(configuration.layout(),
                        [layout = configuration.layout()](int) {
                          return std::make_shared<NemotronLabsDiffusionDecoderLayer>(layout);
                        }),
      queryScaling(configuration.queryScaling()) {}

mx::array NemotronLabsDiffusionEncoder::operator()(const mx::array& tokens,
                                                   const std::optional<KVCacheList>& cache) {
  return forward(tokens, cache, false);
}

// Common path of the causal and bidirectional calls. s and the mask are made once and shared by
// the layers.
mx::array NemotronLabsDiffusionEncoder::forward(const mx::array& tokens,
                                                const std::optional<KVCacheList>& cache,
                                                bool bidirectional) {
  checkCacheCount(cache, layers.size());
  // Entry 0 is read below for the offset and the mask, so an empty list has to be stopped here.
  if (cache && cache->empty()) throw KVCacheError("the model was given an empty cache list");
  auto h = embed(tokens);
  const int L = h.shape(1);
  // The first cache speaks for all of them, which assumes that the layers have advanced together.
  // With 100 cached tokens, the new ones start at position 100.
  const int start = cache ? (*cache)[0]->offset() : 0;
  // Without the scaling every factor is 1, and the queries are left as they are.
  std::optional<mx::array> s;
  if (queryScaling) {
    // Factor is 1 + beta * ln(1 + floor(position / original)). With beta 0.1 and original 16384,
    // position 5000 gives 1, and position 20000 gives 1 + 0.1 * ln 2, about 1.069.
    const auto [beta, original] = *queryScaling;
    const auto positions =
        mx::arange(static_cast<double>(start), static_cast<double>(start + L), 1.0, mx::float32);
    const auto blocks = mx::floor(positions / static_cast<float>(original));
    // The cast comes last because half precision cannot hold large positions exactly. The [L, 1]
    // shape gives one factor per position, broadcast over the head width.
    s = mx::astype(mx::reshape(1.0f + beta * mx::log(1.0f + blocks), {L, 1}), h.dtype());
  }
  // Without a mask, tokens see later tokens as well as earlier ones. The caches are still passed
  // to the layers in that case.
  const auto mask = bidirectional ? AttentionMaskMode::none()
                                  : createAttentionMask(h, cache ? (*cache)[0].get() : nullptr);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& layer = static_cast<NemotronLabsDiffusionDecoderLayer&>(*layers[i]);
    h = layer(h, s, mask, cache ? (*cache)[i].get() : nullptr);
  }
  return (*finalNorm)(h);
}

// The head is a separate unbiased matrix, not tied to the embeddings. kvHeads_ repeats one value
// per layer: 4 layers with 8 key-value heads give {8, 8, 8, 8}.
NemotronLabsDiffusionModel::NemotronLabsDiffusionModel(
    const NemotronLabsDiffusionConfiguration& configuration)
    : vocabularySize(configuration.vocabularySize),
      args(configuration),
      encoder(std::make_shared<NemotronLabsDiffusionEncoder>(configuration)),
      diffusionHead(std::make_shared<nn::Linear>(configuration.hiddenSize,
                                                 configuration.vocabularySize, false)),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads) {
  registerModule("encoder", encoder);
  registerModule("diffusion_head", diffusionHead);
}

mx::array NemotronLabsDiffusionModel::operator()(const mx::array& tokens,
                                                 const std::optional<KVCacheList>& cache) {
  return (*diffusionHead)(encoder->forward(tokens, cache, false));
}

// A causal pass without a cache. Rows are picked before the head, so the costly projection to the
// vocabulary is spent only on the requested positions.
mx::array NemotronLabsDiffusionModel::logitsAt(const mx::array& tokens,
                                               const std::vector<int>& positions) {
  return (*diffusionHead)(rowPositions(encoder->forward(tokens, std::nullopt, false), positions));
}

// Starts at position 0 with no cached context, so the tokens must contain everything the
// prediction should see.
mx::array NemotronLabsDiffusionModel::bidirectionalLogits(const mx::array& tokens) {
  return (*diffusionHead)(encoder->forward(tokens, std::nullopt, true));
}

// Positions continue from the cache offset. The list is const, but its entries are pointers, so
// the caches themselves can still be changed by the pass.
mx::array NemotronLabsDiffusionModel::bidirectionalLogits(const mx::array& tokens,
                                                          const KVCacheList& cache) {
  return (*diffusionHead)(encoder->forward(tokens, cache, true));
}

// Removes tensors whose name begins with "base_model."; the same text further inside a name is
// kept. The rotary inverse frequencies are then dropped too.
Weights NemotronLabsDiffusionModel::sanitize(Weights weights) {
  std::erase_if(weights, [](const auto& entry) { return entry.first.starts_with("base_model."); });
  return droppingRotaryInverseFrequencies(std::move(weights));
}

std::vector<std::shared_ptr<nn::Module>> NemotronLabsDiffusionModel::loraLayers() const {
  return {encoder->layers.begin(), encoder->layers.end()};
}

// Returns the remembered list if there is one, otherwise searches the whole module tree for LoRA
// layers.
std::vector<std::shared_ptr<nn::Module>> NemotronLabsDiffusionModel::adapterLayers() {
  if (cachedLoraLayers_) return *cachedLoraLayers_;
  std::vector<std::shared_ptr<nn::Module>> found;
  for (const auto& [_, module] : namedModules()) {
    if (dynamic_cast<LoRALayer*>(module.get())) found.push_back(module);
  }
  // A model searched before its adapter was applied would otherwise never find it.
  if (!found.empty()) cachedLoraLayers_ = found;
  return found;
}

// The list holds only modules that passed the LoRALayer test, so the reference cast succeeds.
// Without an adapter the loop does nothing.
void NemotronLabsDiffusionModel::setLoRAEnabled(bool enabled) {
  for (const auto& module : adapterLayers()) {
    dynamic_cast<LoRALayer&>(*module).loraEnabled(enabled);
  }
}

// Needed after adapter layers are added, replaced or removed: the remembered pointers keep the
// earlier modules alive, and setLoRAEnabled would go on switching those.
void NemotronLabsDiffusionModel::invalidateLoRACache() {
  cachedLoraLayers_.reset();
}

}  // namespace VantrelLLM
