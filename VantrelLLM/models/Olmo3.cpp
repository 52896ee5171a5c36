/*
 * Builds a decoder whose layers are either windowed or fully attending, and gives each kind its
 * own rotary embedding, mask setting and cache. Decoding fills the configuration through one key
 * table; the constructor then asks layout(int) for a layer's shape and rotary embedding. The
 * layerTypes list drives layout(int), the block flag and newCache alike, so these must keep
 * reading the same list. Since layerTypes is indexed without a bounds check,
 * checkConstructionLimits has to pass before a model is built.
 */
#include "VantrelLLM/models/Olmo3.h"

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/models/Olmo2.h"

namespace VantrelLLM {

const ConfigurationKeys<Olmo3Configuration>& Olmo3Configuration::keys() {
  using C = Olmo3Configuration;
  // The fallbacks for kvHeads and layerTypes read attentionHeads and hiddenLayers, so the size
  // keys have to stay ahead of them in this chain.
  static const auto k =
      ConfigurationKeys<C>()
          .with(llamaSizeKeys<C>)
          .optional(llamaKeys::headDim, &C::headDimensions)
          .with(llamaNormAndVocabularyKeys<C>)
          .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .required("sliding_window", &C::slidingWindow)
          .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                     [](const C& c) { return c.attentionHeads; })
          .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
          .defaulted(llamaKeys::attentionBias, &C::attentionBias)
          .defaulted("layer_types", &C::layerTypes,
                     [](const C& c) {
                       std::vector<std::string> types;
                       // The cap bounds the list while the layer count is still unchecked. A
                       // larger count leaves the list shorter than hiddenLayers, which
                       // checkConstructionLimits then refuses. With 8 layers, indices 3 and 7
                       // become full attention.
                       for (int i = 0; i < std::min(c.hiddenLayers, kMaximumDecoderLayers); ++i) {
                         types.push_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
                       }
                       return types;
                     })
          .optional(llamaKeys::ropeScaling, &C::ropeScaling)
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

Olmo3Configuration Olmo3Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Olmo3Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout Olmo3Configuration::layout() const {
  const int headDim = headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = layout.outputBias = attentionBias;
  // The closure copies its values, so it stays usable after this configuration is gone. It leaves
  // ropeScaling out, which makes this the rotary embedding of the sliding layers.
  layout.rope = [headDim, base = ropeTheta] {
    return std::make_shared<nn::RoPE>(headDim, false, base);
  };
  return layout;
}

DecoderLayout Olmo3Configuration::layout(int layer) const {
  // Starts from the sliding layout and replaces the rotary factory for a full-attention layer. The
  // index must lie within layerTypes.
  auto l = layout();
  if (isFullAttention(layer)) {
    l.rope = [headDim = l.headDim, base = ropeTheta, scaling = ropeScaling,
              positions = maxPositionEmbeddings] {
      return initializeRope(headDim, base, false, scaling, positions);
    };
  }
  return l;
}

void Olmo3Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  // Clamping at 0 keeps a negative layer count from turning into a huge unsigned number in the
  // comparison.
  if (layerTypes.size() < static_cast<std::size_t>(std::max(hiddenLayers, 0))) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": layer_types must name every layer, got " + std::to_string(layerTypes.size()) +
        " for " + std::to_string(hiddenLayers));
  }
  // A list longer than the layer count is accepted up to this cap, which also bounds newCache,
  // since it walks the whole list.
  if (layerTypes.size() > static_cast<std::size_t>(kMaximumDecoderLayers)) {
    throw ModelFactoryError::invalidConfiguration(context + ": layer_types is too long");
  }
  // One full-attention layer is enough to check, because they all share the same rotary arguments.
  // Without such a layer the scaling settings are never used and so not checked.
  for (int i = 0; i < hiddenLayers; ++i) {
    if (isFullAttention(i)) {
      checkRopeScalingFactor(ropeScaling, context);
      layout(i).check(context);
      break;
    }
  }
}

Olmo3Model::Olmo3Model(const Olmo3Configuration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [&configuration](int layer) {
                // The lambda reads the constructor's parameter, because the member of the same
                // name is initialized only after the base class.
                auto block = std::make_shared<Olmo2TransformerBlock>(configuration.layout(layer));
                block->slidingWindowAttention = !configuration.isFullAttention(layer);
                return block;
              })),
      configuration(configuration) {
  // The inner decoder gets the same window here that newCache gives the caches; the two must stay
  // equal for masks and cached positions to line up.
  model->slidingWindow = configuration.slidingWindow;
}

KVCacheList Olmo3Model::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (const auto& type : configuration.layerTypes) {
    caches.push_back(makeHybridAttentionKVCache(parameters, configuration.slidingWindow,
                                                type != "full_attention"));
  }
  return caches;
}

}  // namespace VantrelLLM
