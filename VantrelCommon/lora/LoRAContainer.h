#pragma once

// The engine's adapter in native form: a configuration saying which layers of a model get
// adapters and how, with the adapter weights as a parameter tree whose paths are the model's
// parameter paths of the adapter arrays. A container is an immutable value.

#include <filesystem>
#include <map>
#include <string>

#include "VantrelCommon/lora/LoRAConfiguration.h"
#include "VantrelCommon/lora/ModelAdapter.h"
#include "nn/Module.h"

namespace VantrelCommon {

class LoRAContainer : public ModelAdapter {
 public:
  // The tensor of the folder behind an array that its reader renamed or transposed (the PEFT
  // reader does both): load's refusals name it as the folder holds it.
  struct Source {
    std::string tensor;
    bool transposed = false;
  };

  // Evaluates every array of the tree, so a container never holds unevaluated arrays. A
  // negative numLayers is refused (std::invalid_argument). sources: by the array's path in
  // parameters.
  LoRAContainer(LoRAConfiguration configuration, nn::ModuleParameters parameters,
                std::map<std::string, Source> sources = {});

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

  // Wraps the target projections (without freezing) and sets the container's arrays. Every
  // array is checked before the model changes, which it does not on a refusal: arrays under a
  // LoRA layer that numLayers leaves out are ModelAdapterError::unsupportedAdapterType naming
  // the layer; an array that lands on no parameter of the adapted model is nn::UpdateError; one
  // of another shape than its parameter (or of a type it cannot take) is
  // ModelAdapterError::unsupportedAdapterType naming the tensor, its shape and the layer's.
  void load(LanguageModel& model) const override;
  // Loads, then replaces every target adapter layer by its fused form.
  void fuse(LanguageModel& model) const override;
  // Replaces every target adapter layer by its reverted form; nothing for a model that takes
  // no adapters.
  void unload(LanguageModel& model) const override;

  LoRAConfiguration configuration;
  nn::ModuleParameters parameters;
  std::map<std::string, Source> sources;
};

// Refuses the first array of parameters that lands on no array of tree (parameters by dotted
// path: nn::UpdateError) or does not fit the one it lands on (ModelAdapterError::
// unsupportedAdapterType naming the tensor, as sources give it, its shape or type and the
// layer's). Changes nothing.
void checkAdapterArraysFit(const std::map<std::string, mx::array>& tree,
                           const nn::ModuleParameters& parameters,
                           const std::map<std::string, LoRAContainer::Source>& sources = {});

}  // namespace VantrelCommon
