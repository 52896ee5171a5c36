/*
 * Builds and runs a decoder whose blocks take one more input than the base blocks: a per-position
 * factor for the queries. The inner model computes that factor once per step from the cache offset
 * and hands it to every block along with the mask picked for that block. Since the base classes
 * store blocks, attention and inner model under general types, the code casts them back to the
 * types its own constructors put there. Loading first narrows a multimodal checkpoint to its
 * language part, then applies the common clean-up and the FP8 folding.
 */
#include "VantrelLLM/models/Mistral3Text.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/Llama4QueryScaling.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

namespace {

constexpr std::string_view kLanguageModelPrefix = "language_model.";

// q * s after the rotation, s [L, 1] the step's attention scale.
class Mistral3Attention : public DecoderAttention {
 public:
  using DecoderAttention::DecoderAttention;
  // Works like plain attention but passes s on to attendHeads. Its shape [L, 1] broadcasts over
  // batch, heads and features, so each position has one factor.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const mx::array& s) {
    const int B = x.shape(0);
    const int L = x.shape(1);
    return attendHeads(mx::reshape((*wq)(x), {B, L, heads, -1}),
                       mx::reshape((*wk)(x), {B, L, kvHeads, -1}),
                       mx::reshape((*wv)(x), {B, L, kvHeads, -1}), mask, cache, s);
  }
};

class Mistral3TextTransformerBlock : public DecoderBlock {
 public:
  Mistral3TextTransformerBlock(const DecoderLayout& layout, bool useSliding)
      : DecoderBlock(
            layout, std::make_shared<Mistral3Attention>(layout),
            std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize, false)) {
    // Marks the block as sliding or full, so that one stack can mix both kinds.
    slidingWindowAttention = useSliding;
  }

  // The extra parameter makes this an overload, not an override, so it is reached only through the
  // concrete type. A call through DecoderBlock would leave out the scale.
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache,
                       const mx::array& s) {
    // Valid because the constructor above always installs a Mistral3Attention; replacing the
    // attention with another type would break this cast.
    auto& typed = static_cast<Mistral3Attention&>(*attention);
    const auto x = h + typed((*inputLayerNorm)(h), mask, cache, s);
    return x + (*mlp)((*postAttentionLayerNorm)(x));
  }
};

}  // namespace

const ConfigurationKeys<Mistral3TextConfiguration>& Mistral3TextConfiguration::keys() {
  using C = Mistral3TextConfiguration;
  // The layer_types fallback reads hiddenLayers and slidingWindow, so both must be decoded before
  // it. The clamp keeps a negative or huge layer count from becoming an enormous vector size. Two
  // layers with a window give two "sliding_attention" entries.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .optional(llamaKeys::headDim, &C::headDimensions)
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .optional("rope_parameters", &C::ropeParameters)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .optional("sliding_window", &C::slidingWindow)
                            .defaulted("layer_types", &C::layerTypes, [](const C& c) {
                              // Without the list every block slides when there is a window, as
                              // Mistral's do.
                              return std::vector<std::string>(
                                  std::clamp(c.hiddenLayers, 0, kMaximumDecoderLayers),
                                  c.slidingWindow ? "sliding_attention" : "full_attention");
                            });
  return k;
}

Mistral3TextConfiguration Mistral3TextConfiguration::decode(const json::Decoder& decoder) {
  const auto top = decoder.container();
  // A null text_config counts as absent, and the keys are then read from the top level.
  if (!top.contains("text_config") || top.decodeNil("text_config")) return keys().decode(top);
  const auto text = top.nestedContainer("text_config");
  auto record = keys().decode(text);
  // Tests whether the nested record states the flag, not its value: an explicit false there wins
  // over a true at the top level.
  if (!text.optional<bool>(llamaKeys::tieWordEmbeddings)) {
    record.tieWordEmbeddings = top.optionalOr<bool>(llamaKeys::tieWordEmbeddings, false);
  }
  return record;
}

void Mistral3TextConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// A rope_theta entry that cannot be read as a float is skipped like a missing one.
float Mistral3TextConfiguration::ropeBase() const {
  if (ropeParameters) {
    auto theta = ropeParameters->find("rope_theta");
    if (theta != ropeParameters->end()) {
      if (auto value = theta->second.asFloat()) return *value;
    }
  }
  return ropeTheta;
}

std::optional<std::pair<float, int>> Mistral3TextConfiguration::attentionScaling() const {
  return llama4QueryScaling(ropeParameters);
}

DecoderLayout Mistral3TextConfiguration::layout() const {
  const int headDim = headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  // The blocks follow layer_types.
  layout.hiddenLayers = static_cast<int>(layerTypes.size());
  // Everything is captured by copy, so the factory does not depend on the record staying alive.
  layout.rope = [headDim, base = ropeBase(), scaling = ropeParameters,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, false, scaling, positions);
  };
  return layout;
}

void Mistral3TextConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  // The inner model divides positions by this length, so zero must not get through. No scaling at
  // all is accepted.
  if (auto scaling = attentionScaling(); scaling && scaling->second < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": original_max_position_embeddings of the attention scaling must be positive");
  }
}

Mistral3TextModelInner::Mistral3TextModelInner(const Mistral3TextConfiguration& configuration)
    : DecoderModelInner(configuration.layout(),
                        [layout = configuration.layout(), &configuration](int layer) {
                          // The index stays in range because the layout takes its block count from
                          // layerTypes. Any string other than "sliding_attention" gives full
                          // attention.
                          return std::make_shared<Mistral3TextTransformerBlock>(
                              layout, configuration.layerTypes[layer] == "sliding_attention");
                        }),
      attentionScaling(configuration.attentionScaling()) {
  slidingWindow = configuration.slidingWindow;
}

// Keeps the base interface working by passing no replacement embeddings.
mx::array Mistral3TextModelInner::operator()(const mx::array& tokens,
                                             const std::optional<KVCacheList>& cache) {
  return (*this)(tokens, cache, std::nullopt);
}

mx::array Mistral3TextModelInner::operator()(const mx::array& tokens,
                                             const std::optional<KVCacheList>& cache,
                                             const std::optional<mx::array>& inputEmbeddings) {
  // Must precede the loop, which indexes the cache list by layer.
  checkCacheCount(cache, layers.size());
  auto h = inputEmbeddings ? *inputEmbeddings : (*embedTokens)(tokens);
  const int L = tokens.shape(-1);
  // The first layer's offset stands for all layers, so the caches have to advance together. After
  // 100 cached tokens, a step of 1 token gets position 100.
  const int start = cache && !cache->empty() ? (*cache)[0]->offset() : 0;
  auto s = mx::ones({L, 1}, mx::float32);
  if (attentionScaling) {
    const auto [beta, original] = *attentionScaling;
    const auto positions = mx::arange(start, start + L, mx::int32);
    // Integer division before the cast gives whole context blocks. With an original length of 8192
    // and beta 0.1, position 20000 falls in block 2 and gets 1 + 0.1 * ln 3, about 1.11; positions
    // below 8192 get exactly 1.
    const auto blocks = mx::astype(mx::floor_divide(positions, mx::array(original)), mx::float32);
    s = mx::reshape(1.0f + beta * mx::log(1.0f + blocks), {L, 1});
  }
  // Matches the activations' type so that the scaled queries are not promoted to float32.
  s = mx::astype(s, h.dtype());
  const DecoderMasks masks(h, layers, cache, slidingWindow);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& block = static_cast<Mistral3TextTransformerBlock&>(*layers[i]);
    // Without a cache list each block gets a null pointer and attends to the current tokens only.
    h = block(h, masks(block), cache ? (*cache)[i].get() : nullptr, s);
  }
  return (*finalNorm)(h);
}

Mistral3TextModel::Mistral3TextModel(const Mistral3TextConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<Mistral3TextModelInner>(configuration)),
      configuration(configuration) {}

mx::array Mistral3TextModel::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache,
                                        const std::optional<mx::array>& inputEmbeddings) {
  // The constructor always installs a Mistral3TextModelInner, which this cast relies on to reach
  // the overload taking embeddings.
  auto h = static_cast<Mistral3TextModelInner&>(*model)(tokens, cache, inputEmbeddings);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

Weights Mistral3TextModel::sanitize(Weights weights) {
  // One prefixed key is enough to treat the whole map as multimodal.
  const bool nested = std::any_of(weights.begin(), weights.end(), [](const auto& entry) {
    return entry.first.starts_with(kLanguageModelPrefix);
  });
  if (nested) {
    Weights language;
    for (auto& [key, value] : weights) {
      // Keys without the prefix, such as those of a vision part, are dropped.
      // "language_model.model.norm.weight" becomes "model.norm.weight", the naming of a text-only
      // checkpoint, so the steps below handle both kinds alike.
      if (key.starts_with(kLanguageModelPrefix)) {
        language.emplace(key.substr(kLanguageModelPrefix.size()), value);
      }
    }
    weights = std::move(language);
  }
  weights = DenseDecoderModel::sanitize(std::move(weights));
  auto folded = foldingFP8WeightScales(weights);
  // An empty result is taken to mean that nothing was folded, and the weights are then returned as
  // they are.
  return folded.empty() ? weights : folded;
}

}  // namespace VantrelLLM
