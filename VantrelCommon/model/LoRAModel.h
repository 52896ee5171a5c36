#pragma once

// Models that accept LoRA adapters name the modules whose linear layers adapters may wrap (as
// a rule the transformer blocks, in order); the default target keys and the metadata derive
// from that list.

#include <memory>
#include <string>
#include <vector>

#include "nn/Module.h"

namespace VantrelCommon {

// The layer count and the default target keys (ascending) of a model's LoRA layers.
struct LoRAModelMetadata {
  int layerCount = 0;
  std::vector<std::string> defaultKeys;
  bool operator==(const LoRAModelMetadata&) const = default;
};

class LoRAModel {
 public:
  virtual ~LoRAModel() = default;
  virtual std::vector<std::shared_ptr<nn::Module>> loraLayers() const = 0;
  // The distinct paths, relative to one LoRA layer, of every linear sub-module over all layers;
  // in no promised order.
  virtual std::vector<std::string> loraDefaultKeys() const;
  LoRAModelMetadata loraMetadata() const;
};

}  // namespace VantrelCommon
