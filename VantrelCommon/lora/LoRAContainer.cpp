#include "VantrelCommon/lora/LoRAContainer.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelCommon/model/LoRAModel.h"
#include "json/Parse.h"
#include "nn/ModuleReplacement.h"

namespace VantrelCommon {

namespace {

constexpr std::size_t kConfigurationLimit = 1 << 24;

using Replacements = std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>>;
// The replacement of one target module, or none to keep it.
using Replace = std::function<std::shared_ptr<nn::Module>(const std::shared_ptr<nn::Module>&)>;

const LoRAModel& loraModel(const LanguageModel& model) {
  auto lora = dynamic_cast<const LoRAModel*>(&model);
  if (!lora) throw ModelAdapterError::incompatibleModelType();
  return *lora;
}

// Replaces the target modules of the last numLayers LoRA layers: a module is a target when its
// path inside the layer equals one of the keys (the model's default keys when none are given).
// Compiled traces are reset when anything changed.
void replaceTargets(LanguageModel& model, const LoRAModel& lora,
                    const LoRAConfiguration& configuration, const Replace& replace) {
  const auto layers = lora.loraLayers();
  const auto keys = configuration.loraParameters.keys.value_or(lora.loraDefaultKeys());
  const std::size_t count =
      std::min(layers.size(), static_cast<std::size_t>(configuration.numLayers));
  bool changed = false;
  for (std::size_t i = layers.size() - count; i < layers.size(); ++i) {
    Replacements replacements;
    for (const auto& [path, module] : layers[i]->namedModules()) {
      if (std::find(keys.begin(), keys.end(), path) == keys.end()) continue;
      if (auto replacement = replace(module)) replacements.emplace_back(path, replacement);
    }
    if (replacements.empty()) continue;
    nn::replaceModules(*layers[i], replacements);
    changed = true;
  }
  if (changed) invalidateCompiledTraces(model);
}

// Fresh adapter layers over every target that is a Linear (adapter layers included).
void convertToAdapters(LanguageModel& model, const LoRAModel& lora,
                       const LoRAConfiguration& configuration) {
  const auto& p = configuration.loraParameters;
  replaceTargets(model, lora, configuration,
                 [&](const std::shared_ptr<nn::Module>& module) -> std::shared_ptr<nn::Module> {
                   auto linear = std::dynamic_pointer_cast<nn::Linear>(module);
                   if (!linear) return nullptr;
                   if (configuration.fineTuneType == LoRAConfiguration::FineTuneType::dora) {
                     return DoRALinear::from(*linear, p.rank, p.scale, p.dropout);
                   }
                   return LoRALinear::from(*linear, p.rank, p.scale, p.dropout);
                 });
}

// Arrays under a LoRA layer that the configuration leaves out would find no adapter layer there:
// refused, naming the layer, before the model changes (a PEFT folder names every layer it was
// trained on, whatever count the caller gives).
void checkArraysFallInTargetLayers(LanguageModel& model, const LoRAModel& lora,
                                   const LoRAConfiguration& configuration,
                                   const nn::ModuleParameters& parameters) {
  const auto layers = lora.loraLayers();
  const std::size_t count =
      std::min(layers.size(), static_cast<std::size_t>(configuration.numLayers));
  const std::size_t first = layers.size() - count;
  if (first == 0) return;
  const auto arrays = parameters.flattened();
  for (const auto& [path, module] : model.namedModules()) {
    const auto index =
        static_cast<std::size_t>(std::find(layers.begin(), layers.end(), module) - layers.begin());
    if (index >= first) continue;
    for (const auto& [name, array] : arrays) {
      if (!name.starts_with(path + ".")) continue;
      throw ModelAdapterError::unsupportedAdapterType(
          "adapter weights " + name + " are for LoRA layer " + std::to_string(index) + " (" + path +
          "), but num_layers " + std::to_string(configuration.numLayers) +
          " adapts only the last " + std::to_string(count) + " of the model's " +
          std::to_string(layers.size()) + " LoRA layers");
    }
  }
}

// Selecting the last n layers needs n ≥ 0; decoding refuses a negative count too.
void checkLayerCount(const LoRAConfiguration& configuration) {
  if (configuration.numLayers < 0) {
    throw std::invalid_argument("LoRA num_layers must not be negative, got " +
                                std::to_string(configuration.numLayers));
  }
}

void evaluate(const nn::ModuleParameters& parameters) {
  std::vector<mx::array> arrays;
  for (const auto& [_, a] : parameters.flattened()) arrays.push_back(a);
  mx::eval(arrays);
}

}  // namespace

LoRAContainer::LoRAContainer(LoRAConfiguration configuration, nn::ModuleParameters parameters)
    : configuration(std::move(configuration)), parameters(std::move(parameters)) {
  checkLayerCount(this->configuration);
  evaluate(this->parameters);
}

LoRAContainer LoRAContainer::from(LanguageModel& model, const LoRAConfiguration& configuration) {
  checkLayerCount(configuration);
  const auto& lora = loraModel(model);
  model.freeze();
  convertToAdapters(model, lora, configuration);
  return LoRAContainer(configuration, model.trainableParameters());
}

LoRAContainer LoRAContainer::from(const std::filesystem::path& directory) {
  auto configuration = LoRAConfiguration::fromJSON(
      json::readFile(directory / "adapter_config.json", kConfigurationLimit));
  auto [arrays, metadata] = loadSafetensorsConcurrently({directory / "adapters.safetensors"});
  return LoRAContainer(std::move(configuration), nn::ModuleParameters::unflattened(arrays));
}

void LoRAContainer::load(LanguageModel& model) const {
  const auto& lora = loraModel(model);
  checkArraysFallInTargetLayers(model, lora, configuration, parameters);
  convertToAdapters(model, lora, configuration);
  model.update(parameters, nn::Verify::noUnusedKeys);
}

void LoRAContainer::fuse(LanguageModel& model) const {
  const auto& lora = loraModel(model);
  load(model);
  replaceTargets(model, lora, configuration, [](const std::shared_ptr<nn::Module>& module) {
    auto layer = std::dynamic_pointer_cast<LoRALayer>(module);
    return layer ? layer->fused() : nullptr;
  });
}

void LoRAContainer::unload(LanguageModel& model) const {
  auto lora = dynamic_cast<const LoRAModel*>(&model);
  if (!lora) return;
  replaceTargets(model, *lora, configuration, [](const std::shared_ptr<nn::Module>& module) {
    auto layer = std::dynamic_pointer_cast<LoRALayer>(module);
    return layer ? layer->reverted() : nullptr;
  });
}

}  // namespace VantrelCommon
