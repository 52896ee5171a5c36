/*
 * Reads and writes the configuration, turns it into a layout for the shared dense decoder, and
 * builds the model from that layout. The list noRopeLayers links these steps: decoding fills it,
 * the layout may derive the sliding layers from it, and the constructor uses it to choose which
 * blocks lose their rotary embedding.
 */
#include "VantrelLLM/models/SmolLM3.h"

#include <algorithm>

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<SmolLM3Configuration>& SmolLM3Configuration::keys() {
  using C = SmolLM3Configuration;
  // The default for no_rope_layers is computed from the layer count and the interval, so both must
  // be decoded before it.
  static const auto k =
      withLlamaKeys(ConfigurationKeys<C>().defaulted("model_type", &C::modelType))
          .defaulted("no_rope_layer_interval", &C::noRopeLayerInterval)
          .defaulted(
              "no_rope_layers", &C::noRopeLayers,
              [](const C& c) { return derivedNoRopeLayers(c.hiddenLayers, c.noRopeLayerInterval); })
          .defaulted("use_sliding_window", &C::useSlidingWindow)
          .optional("sliding_window", &C::slidingWindow)
          .optional("layer_types", &C::layerTypes);
  return k;
}

std::vector<int> SmolLM3Configuration::derivedNoRopeLayers(int hiddenLayers, int interval) {
  std::vector<int> layers;
  // Counting starts at 1: 8 layers with interval 4 give 1,1,1,0,1,1,1,0, so indices 3 and 7 get no
  // rotary embedding. An interval above the layer count gives only ones.
  for (int n = 1; n <= hiddenLayers; ++n) layers.push_back(n % interval == 0 ? 0 : 1);
  return layers;
}

SmolLM3Configuration SmolLM3Configuration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  // The list derived from the interval divides by it.
  const auto layers = c.optional<int>(llamaKeys::numHiddenLayers);
  // These checks run before the key table, whose default would otherwise divide by zero or build a
  // huge list. An explicit list or a count of zero or less needs neither.
  if (!c.optional<std::vector<int>>("no_rope_layers") && layers && *layers > 0) {
    // An absent interval does not compare equal to 0, so it passes and takes its default of 4.
    if (c.optional<int>("no_rope_layer_interval") == 0) {
      throw c.dataCorruptedError("no_rope_layer_interval",
                                 "no_rope_layer_interval must not be 0 without no_rope_layers");
    }
    if (*layers > kMaximumDecoderLayers) {
      throw c.dataCorruptedError(
          llamaKeys::numHiddenLayers,
          "num_hidden_layers must be at most " + std::to_string(kMaximumDecoderLayers));
    }
  }
  return keys().decode(c);
}

void SmolLM3Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout SmolLM3Configuration::layout() const {
  const int headDim = headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  // The values are captured by copy, so the layout can outlive this configuration.
  layout.rope = [headDim, traditional = ropeTraditional, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, scaling, positions);
  };
  // As transformers derives "layer_types": the NoPE layers slide.
  layout.slidingWindow = slidingWindow;
  // An explicit layer_types list wins, and useSlidingWindow is then not consulted.
  if (layerTypes) {
    layout.slidingLayers = slidingLayersOf(*layerTypes, hiddenLayers);
  } else if (useSlidingWindow) {
    // The clamp bounds the loop for a layer count that has not been checked yet. Layers beyond the
    // end of noRopeLayers do not slide.
    for (int i = 0; i < std::clamp(hiddenLayers, 0, kMaximumDecoderLayers); ++i) {
      layout.slidingLayers.push_back(static_cast<std::size_t>(i) < noRopeLayers.size() &&
                                     noRopeLayers[i] == 0);
    }
  }
  return layout;
}

void SmolLM3Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // The scaling entries are checked before the layout is built and checks itself.
  validateRoPEConfiguration(ropeScaling, context + ".rope_scaling");
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
}

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(configuration.layout(),
                                              [layout = configuration.layout(), &configuration,
                                               nope = std::make_shared<NoPE>()](int layer) {
                                                auto block = std::make_shared<DecoderBlock>(layout);
                                                const auto& list = configuration.noRopeLayers;
                                                // A layer past the end of the list keeps the rotary
                                                // embedding its block was built with. One NoPE
                                                // object can serve all the selected layers because
                                                // it holds no state.
                                                if (static_cast<std::size_t>(layer) < list.size() &&
                                                    list[layer] == 0) {
                                                  block->attention->rope = nope;
                                                }
                                                return block;
                                              })),
      configuration(configuration) {}

}  // namespace VantrelLLM
