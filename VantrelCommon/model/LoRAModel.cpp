/*
 * Gathers the paths of linear sub-modules over a model's LoRA layers, then packs them with the
 * layer count.
 */
#include "VantrelCommon/model/LoRAModel.h"

#include <algorithm>
#include <unordered_set>

#include "nn/Linear.h"

namespace VantrelCommon {

std::vector<std::string> LoRAModel::loraDefaultKeys() const {
  std::unordered_set<std::string> keys;
  for (const auto& layer : loraLayers()) {
    for (const auto& [path, module] : layer->namedModules()) {
      if (std::dynamic_pointer_cast<nn::Linear>(module)) keys.insert(path);
    }
  }
  return {keys.begin(), keys.end()};
}

LoRAModelMetadata LoRAModel::loraMetadata() const {
  auto keys = loraDefaultKeys();
  // The keys come from a hash set in unspecified order; sorting lets equal metadata compare equal.
  std::sort(keys.begin(), keys.end());
  return {static_cast<int>(loraLayers().size()), std::move(keys)};
}

}  // namespace VantrelCommon
