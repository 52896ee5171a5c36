#pragma once

// The engine's adapter in native form: a configuration saying which layers of a model get
// adapters and how, with the adapter weights as a parameter tree whose paths are the model's
// parameter paths of the adapter arrays. A container is an immutable value.

#include <filesystem>

#include "VantrelCommon/lora/LoRAConfiguration.h"
#include "VantrelCommon/lora/ModelAdapter.h"
#include "nn/Module.h"

namespace VantrelCommon {

class LoRAContainer : public ModelAdapter {
 public:
  // Evaluates every array of the tree, so a container never holds unevaluated arrays. A
  // negative numLayers is refused (std::invalid_argument).
  LoRAContainer(LoRAConfiguration configuration, nn::ModuleParameters parameters);

  // Freezes the whole model, wraps its target projections with fresh adapter layers (in place)
  // and collects their trainable arrays. ModelAdapterError::incompatibleModelType for a model
  // that takes no adapters (unchanged then).
  static LoRAContainer from(LanguageModel& model, const LoRAConfiguration& configuration);
  // A native adapter folder: adapter_config.json and adapters.safetensors, read as weights are,
  // with their checks (SafetensorsError for a file that is no regular file or whose header does
  // not fit it; the same for the PEFT folder's adapter_model.safetensors).
  static LoRAContainer from(const std::filesystem::path& directory);
  // A PEFT folder (adapter_config.json with PEFT keys, adapter_model.safetensors) as a lora
  // container for the last numLayers layers (PEFTAdapter.cpp). ModelAdapterError::
  // unsupportedAdapterType for another adapter type, for DoRA, for a setting or tensor that
  // would change the arithmetic, and for two tensors that map to one name.
  static LoRAContainer fromPEFT(const std::filesystem::path& directory, int numLayers);

  // Wraps the target projections (without freezing) and sets the container's arrays. Arrays
  // under a LoRA layer that numLayers leaves out are refused first, the model unchanged
  // (ModelAdapterError::unsupportedAdapterType naming the layer); every other array must land on
  // a parameter of the model (nn::UpdateError otherwise, by which time the targets are
  // converted).
  void load(LanguageModel& model) const override;
  // Loads, then replaces every target adapter layer by its fused form.
  void fuse(LanguageModel& model) const override;
  // Replaces every target adapter layer by its reverted form; nothing for a model that takes
  // no adapters.
  void unload(LanguageModel& model) const override;

  LoRAConfiguration configuration;
  nn::ModuleParameters parameters;
};

}  // namespace VantrelCommon
