/*
 * Turns the configuration into a per-layer plan and builds the decoder from it. localLayers and
 * rotatingLayers each give one flag per layer, and layout holds what the layers have in common.
 * The inner model's constructor hands the base class a factory that combines the three for each
 * layer index. Both flag vectors must come from the same configuration, since the factory reads
 * them by the same index.
 */
#include "VantrelLLM/models/Exaone4.h"

#include <algorithm>
#include <cstdint>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "unicode/Unicode.h"

namespace VantrelLLM {

// Built on the first call and shared by decode and encode, so a key added here is both read and
// written.
const ConfigurationKeys<Exaone4Configuration>& Exaone4Configuration::keys() {
  using C = Exaone4Configuration;
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required(llamaKeys::ropeTheta, &C::ropeTheta)
                            .required(llamaKeys::headDim, &C::headDim)
                            .required(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .optional("sliding_window", &C::slidingWindow)
                            .optional("sliding_window_pattern", &C::slidingWindowPattern)
                            .optional("layer_types", &C::layerTypes);
  return k;
}

Exaone4Configuration Exaone4Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Exaone4Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

std::vector<bool> Exaone4Configuration::localLayers() const {
  // A negative count converted to the vector's unsigned size would become enormous, so the count
  // is bounded before it sizes anything.
  const int layers = std::clamp(hiddenLayers, 0, kMaximumDecoderLayers);
  if (layerTypes) return slidingLayersOf(*layerTypes, layers);
  std::vector<bool> local(layers, false);
  if (!slidingWindowPattern) return local;
  // Layers count from 1 here: with period 4, layers 0, 1 and 2 give 1, 2 and 3 and are local,
  // while layer 3 gives 4 % 4 = 0 and is global. Period 1 makes every layer global. The lower
  // bound also keeps zero out of the remainder.
  if (const auto period = slidingWindowPattern->asInt(); period && *period >= 1) {
    for (std::size_t i = 0; i < local.size(); ++i) {
      local[i] = static_cast<std::int64_t>(i + 1) % *period != 0;
    }
    return local;
  }
  const auto* pattern = slidingWindowPattern->stringValue();
  if (!pattern) return local;
  // Splitting by grapheme cluster lets a multi-byte character take one layer, not several. "LLLG"
  // makes layers 0 to 2 local and 3 global, then starts over at layer 4.
  const auto characters = unicode::graphemeClusters(*pattern);
  if (characters.empty()) return local;
  for (std::size_t i = 0; i < local.size(); ++i) {
    local[i] = characters[i % characters.size()] == "L";
  }
  return local;
}

std::vector<bool> Exaone4Configuration::rotatingLayers() const {
  auto rotating = localLayers();
  // Only a string pattern keeps its global layers unrotated when no window is set; layer_types and
  // a period then rotate everywhere.
  const bool stringPattern =
      !layerTypes && slidingWindowPattern && slidingWindowPattern->isString();
  // Without a pattern localLayers is all false, which would leave the whole model without
  // positions, even where a window is set.
  if (!layerTypes && !slidingWindowPattern) rotating.assign(rotating.size(), true);
  if (!stringPattern && !slidingWindow) rotating.assign(rotating.size(), true);
  return rotating;
}

DecoderLayout Exaone4Configuration::layout() const {
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkNorm = true;
  // The factory holds copies of the fields, so it stays usable after this configuration is gone.
  layout.rope = [dims = headDim, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, false, scaling, positions);
  };
  return layout;
}

void Exaone4Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // localLayers quietly reads an empty string or a period below 1 as all global, so such values
  // are refused here.
  if (slidingWindowPattern) {
    const auto* pattern = slidingWindowPattern->stringValue();
    if (pattern && pattern->empty()) {
      throw ModelFactoryError::invalidConfiguration(context +
                                                    ": sliding_window_pattern must not be empty");
    }
    if (!pattern && !slidingWindowPattern->isInt()) {
      throw ModelFactoryError::invalidConfiguration(
          context + ": sliding_window_pattern must be a string or an integer");
    }
    if (slidingWindowPattern->isInt() && *slidingWindowPattern->asInt() < 1) {
      throw ModelFactoryError::invalidConfiguration(context +
                                                    ": sliding_window_pattern must be at least 1");
    }
  }
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

std::shared_ptr<DecoderBlock> makeExaone4Block(const DecoderLayout& layout, bool isLocal) {
  auto block =
      std::make_shared<Olmo2TransformerBlock>(layout, std::make_shared<DecoderAttention>(layout));
  block->slidingWindowAttention = isLocal;
  return block;
}

// The flags and the layout are computed once and captured. Each layer changes its own copy of the
// layout, so NoRotation in a global layer does not reach the others.
Exaone4ModelInner::Exaone4ModelInner(const Exaone4Configuration& configuration)
    : DecoderModelInner(configuration.layout(), [local = configuration.localLayers(),
                                                 rotating = configuration.rotatingLayers(),
                                                 layout = configuration.layout()](int layer) {
        auto own = layout;
        if (!rotating[layer]) own.rope = [] { return std::make_shared<NoRotation>(); };
        return makeExaone4Block(own, local[layer]);
      }) {
  slidingWindow = configuration.slidingWindow;
}

Exaone4Model::Exaone4Model(const Exaone4Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<Exaone4ModelInner>(configuration)),
      configuration(configuration) {}

}  // namespace VantrelLLM
