/*
 * Helpers that settle configuration and checkpoint differences before a Gemma model is built or
 * loaded. Some pick a value or fall back, others throw an invalid-configuration error that starts
 * with the caller's context. The weight helpers work on the tensor map: languageModelWeights
 * strips the prefix, and trimRows expects the names as they stand in the map it is given.
 */
#include "VantrelLLM/GemmaConfigurationKeys.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/Gemma.h"

namespace VantrelLLM {

json::KeyedContainer textConfigurationContainer(const json::Decoder& decoder) {
  const auto top = decoder.container();
  if (!top.contains(gemmaKeys::textConfig) || top.decodeNil(gemmaKeys::textConfig)) return top;
  return top.nestedContainer(gemmaKeys::textConfig);
}

nn::GELU::Approximation geluActivation(const std::optional<std::string>& name,
                                       nn::GELU::Approximation fallback,
                                       const std::string& context) {
  if (!name) return fallback;
  if (auto approximation = Gemma::geluNamed(*name)) return *approximation;
  throw ModelFactoryError::invalidConfiguration(context + ": unsupported hidden_activation " +
                                                *name);
}

void checkLayerTypes(const std::optional<std::vector<std::string>>& layerTypes, int layers,
                     const std::string& context) {
  // Extra entries are accepted; only a short list is refused. The size is compared as a signed
  // number, so layers is not converted to unsigned.
  if (layerTypes && static_cast<std::int64_t>(layerTypes->size()) < layers) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": layer_types has " + std::to_string(layerTypes->size()) + " entries for " +
        std::to_string(layers) + " layers");
  }
}

void refusePresent(const std::optional<float>& value, const std::string& key,
                   const std::string& context) {
  // Presence alone is refused, whatever the number, so even a value of 0 throws.
  if (value)
    throw ModelFactoryError::invalidConfiguration(context + ": " + key + " is not supported");
}

Weights languageModelWeights(Weights weights, const std::string& prefix) {
  const bool nested = std::any_of(weights.begin(), weights.end(), [&](const auto& entry) {
    return entry.first.starts_with(prefix);
  });
  if (!nested) return weights;
  Weights inner;
  for (auto& [key, value] : weights) {
    // With the prefix "language_model.", the name "language_model.norm.weight" becomes
    // "norm.weight". The map was taken by value, so its arrays can be moved out.
    if (key.starts_with(prefix)) inner.emplace(key.substr(prefix.size()), std::move(value));
  }
  return inner;
}

void trimRows(Weights& weights, const std::vector<std::string>& names, int rows) {
  for (const auto& name : names) {
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
      auto entry = weights.find(name + suffix);
      if (entry == weights.end() || entry->second.ndim() < 1 || entry->second.shape(0) <= rows)
        continue;
      // Only the first axis is cut: a [100, 8] tensor with rows = 90 is sliced to [90, 8]. Tensors
      // that are absent, scalar or already short enough were skipped above.
      auto stop = entry->second.shape();
      stop[0] = rows;
      entry->second = mx::slice(entry->second, mx::Shape(stop.size(), 0), stop);
    }
  }
}

}  // namespace VantrelLLM
