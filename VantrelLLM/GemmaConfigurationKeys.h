#pragma once

// What the Gemma decoders read alike from config.json and their checkpoints: the text part of a
// multimodal configuration, the MLP's GELU, the layer-type list, and the language-model tensors
// of a multimodal checkpoint cut to the vocabulary.

#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "json/Decoder.h"
#include "nn/Activations.h"

namespace VantrelLLM {

using namespace VantrelCommon;

namespace gemmaKeys {
inline constexpr const char* hiddenActivation = "hidden_activation";
inline constexpr const char* textConfig = "text_config";
}  // namespace gemmaKeys

// The nested "text_config" object when the top level has one (not null), else the top level.
json::KeyedContainer textConfigurationContainer(const json::Decoder& decoder);

// The GELU of "hidden_activation" (fallback when absent); another name is refused with
// ModelFactoryError::invalidConfiguration "<context>: ...".
nn::GELU::Approximation geluActivation(const std::optional<std::string>& name,
                                       nn::GELU::Approximation fallback,
                                       const std::string& context);

// Refuses a "layer_types" list with fewer entries than layers.
void checkLayerTypes(const std::optional<std::vector<std::string>>& layerTypes, int layers,
                     const std::string& context);

// Refuses a present value of a key whose arithmetic this decoder does not apply.
void refusePresent(const std::optional<float>& value, const std::string& key,
                   const std::string& context);

// The tensors under prefix with it removed when any name starts with it (every other tensor
// dropped); else the weights unchanged.
Weights languageModelWeights(Weights weights, const std::string& prefix);

// Each of "<name>.weight", "<name>.scales" and "<name>.biases" present with more than rows rows
// keeps its first rows.
void trimRows(Weights& weights, const std::vector<std::string>& names, int rows);

}  // namespace VantrelLLM
