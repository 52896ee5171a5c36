/*
 * Puts adapter layers into a model, fills them with a container's arrays, and later fuses or
 * reverts them. Each such change is first worked out as a ReplacementPlan and then applied, which
 * lets load test its arrays against the adapted model while the real one is still untouched.
 * Targets are chosen the same way throughout, by the last numLayers LoRA layers and the module
 * keys, so fuse and unload find the modules that load wrapped under the same configuration.
 */
#include "VantrelCommon/lora/LoRAContainer.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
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

// The size limit for reading adapter_config.json: 1 << 24 is 16,777,216.
constexpr std::size_t kConfigurationLimit = 1 << 24;

using Replacements = std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>>;
// The replacement of one target module, or none to keep it.
using Replace = std::function<std::shared_ptr<nn::Module>(const std::shared_ptr<nn::Module>&)>;
// The replacements of each target LoRA layer that has any, by the layer's index.
using ReplacementPlan = std::vector<std::pair<std::size_t, Replacements>>;

// The result is the same object seen through its LoRAModel side, so it lives as long as the model.
// Callers that change the model call this first, so that an unsuitable model is refused untouched.
const LoRAModel& loraModel(const LanguageModel& model) {
  auto lora = dynamic_cast<const LoRAModel*>(&model);
  if (!lora) throw ModelAdapterError::incompatibleModelType();
  return *lora;
}

// The replacements of the target modules of the last numLayers LoRA layers, built and not yet
// put in place: a module is a target when its path inside the layer equals one of the keys (the
// model's default keys when none are given).
ReplacementPlan planReplacements(const LoRAModel& lora, const LoRAConfiguration& configuration,
                                 const Replace& replace) {
  const auto layers = lora.loraLayers();
  const auto keys = configuration.loraParameters.keys.value_or(lora.loraDefaultKeys());
  // With 12 layers and numLayers 4 the loop runs over indices 8 to 11; with numLayers 20 the count
  // is capped at 12 and it starts at 0. A negative number would become a huge size_t here and
  // select all layers, which is why checkLayerCount exists.
  const std::size_t count =
      std::min(layers.size(), static_cast<std::size_t>(configuration.numLayers));
  ReplacementPlan plan;
  for (std::size_t i = layers.size() - count; i < layers.size(); ++i) {
    Replacements replacements;
    for (const auto& [path, module] : layers[i]->namedModules()) {
      if (std::find(keys.begin(), keys.end(), path) == keys.end()) continue;
      // A null replacement means that the module stays as it is, even though its path matched.
      if (auto replacement = replace(module)) replacements.emplace_back(path, replacement);
    }
    // Layers without replacements are left out, so an empty plan means that the model would not
    // change.
    if (!replacements.empty()) plan.emplace_back(i, std::move(replacements));
  }
  return plan;
}

// Puts the planned replacements in place; compiled traces are reset when anything changed.
void applyReplacements(LanguageModel& model, const LoRAModel& lora, const ReplacementPlan& plan) {
  // Leaving here also spares the compiled traces when there is nothing to replace.
  if (plan.empty()) return;
  const auto layers = lora.loraLayers();
  // The plan stores positions, not pointers, so loraLayers() must give the same order here as it
  // did during planning.
  for (const auto& [index, replacements] : plan) nn::replaceModules(*layers[index], replacements);
  invalidateCompiledTraces(model);
}

void replaceTargets(LanguageModel& model, const LoRAModel& lora,
                    const LoRAConfiguration& configuration, const Replace& replace) {
  applyReplacements(model, lora, planReplacements(lora, configuration, replace));
}

// Fresh adapter layers over every target that is a Linear (adapter layers included).
ReplacementPlan planAdapters(const LoRAModel& lora, const LoRAConfiguration& configuration) {
  const auto& p = configuration.loraParameters;
  return planReplacements(
      lora, configuration,
      [&](const std::shared_ptr<nn::Module>& module) -> std::shared_ptr<nn::Module> {
        // The lambda spells out its return type because its branches yield nullptr and two
        // different layer pointers.
        auto linear = std::dynamic_pointer_cast<nn::Linear>(module);
        if (!linear) return nullptr;
        if (configuration.fineTuneType == LoRAConfiguration::FineTuneType::dora) {
          return DoRALinear::from(*linear, p.rank, p.scale, p.dropout);
        }
        return LoRALinear::from(*linear, p.rank, p.scale, p.dropout);
      });
}

// Each path of the model's tree at which the layer sits.
std::vector<std::string> pathsOf(LanguageModel& model, const nn::Module* layer) {
  // Modules are compared by identity, and a layer shared between several places yields several
  // paths.
  std::vector<std::string> paths;
  for (const auto& [path, module] : model.namedModules()) {
    if (module.get() == layer) paths.push_back(path);
  }
  return paths;
}

// The model's parameters by dotted path as they will be once the plan is in place.
std::map<std::string, mx::array> plannedParameters(LanguageModel& model, const LoRAModel& lora,
                                                   const ReplacementPlan& plan) {
  std::map<std::string, mx::array> tree;
  // Starts from the current parameters, so arrays outside the planned modules keep their entries.
  for (auto& [path, array] : model.parameters().flattened()) tree.insert_or_assign(path, array);
  const auto layers = lora.loraLayers();
  for (const auto& [index, replacements] : plan) {
    for (const auto& layerPath : pathsOf(model, layers[index].get())) {
      for (const auto& [modulePath, replacement] : replacements) {
        // Layer path "layers.3" and module path "attention.query" give
        // "layers.3.attention.query."; the closing dot keeps a sibling such as "attention.query2"
        // out of the erase below. When the model itself is the layer, its path is empty and no
        // leading dot is added.
        const auto prefix = (layerPath.empty() ? "" : layerPath + ".") + modulePath + ".";
        // The old module's entries go first; otherwise a name that the replacement no longer has
        // would still count as a parameter.
        std::erase_if(tree, [&](const auto& entry) { return entry.first.starts_with(prefix); });
        for (auto& [key, array] : replacement->parameters().flattened()) {
          tree.insert_or_assign(prefix + key, array);
        }
      }
    }
  }
  return tree;
}

std::string dtypeText(mx::Dtype dtype) {
  std::ostringstream s;
  s << dtype;
  return s.str();
}

// Takes the shape by value and returns the changed copy, so the caller's shape is untouched: {16,
// 8} gives {8, 16}.
mx::Shape reversed(mx::Shape shape) {
  std::reverse(shape.begin(), shape.end());
  return shape;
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
  // All LoRA layers are targets then, so no array can fall under one that is left out.
  if (first == 0) return;
  const auto arrays = parameters.flattened();
  for (const auto& [path, module] : model.namedModules()) {
    // For a module that is no LoRA layer, find gives the end and the index equals layers.size(),
    // which is never below first. With 10 layers and first at 6, index 2 goes on to the name
    // check, while 7 and the "not found" value 10 are skipped.
    const auto index =
        static_cast<std::size_t>(std::find(layers.begin(), layers.end(), module) - layers.begin());
    if (index >= first) continue;
    for (const auto& [name, array] : arrays) {
      // The added dot keeps "layers.1" from matching arrays of "layers.10".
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

// MLX arrays are lazy; one eval call over the whole list computes them together.
void evaluate(const nn::ModuleParameters& parameters) {
  std::vector<mx::array> arrays;
  for (const auto& [_, a] : parameters.flattened()) arrays.push_back(a);
  mx::eval(arrays);
}

}  // namespace

// Turns the first misfit into an error worded in the folder's terms. An array without a recorded
// source is named by its own path and taken as not transposed.
void checkAdapterArraysFit(const std::map<std::string, mx::array>& tree,
                           const nn::ModuleParameters& parameters,
                           const std::map<std::string, LoRAContainer::Source>& sources) {
  const auto misfit = nn::firstMisfit(tree, parameters);
  if (!misfit) return;
  const auto source = sources.find(misfit->path);
  const bool transposed = source != sources.end() && source->second.transposed;
  const auto tensor = source != sources.end() ? source->second.tensor : misfit->path;
  if (misfit->kind == nn::UpdateError::Kind::unhandledKeys) {
    throw nn::UpdateError(misfit->kind, misfit->path,
                          "Unhandled keys [" + misfit->path + "]: adapter tensor " + tensor +
                              " lands on no parameter of the adapted model");
  }
  const auto dot = misfit->path.rfind('.');
  // The layer is the path without its last part: "layers.3.query.lora_a" gives "layers.3.query",
  // and a path without a dot belongs to the model itself.
  const auto layer =
      dot == std::string::npos ? std::string("(the model)") : misfit->path.substr(0, dot);
  // Read after the unhandled case has thrown, because a path that lands on nothing has no
  // parameter to compare with.
  const auto& parameter = *misfit->parameter;
  if (misfit->kind == nn::UpdateError::Kind::mismatchedSize) {
    // Both shapes are turned back for a transposed tensor, so the message shows the given and the
    // expected shape in the folder's orientation.
    auto shape = [&](const mx::Shape& s) { return nn::shapeText(transposed ? reversed(s) : s); };
    throw ModelAdapterError::unsupportedAdapterType(
        "Adapter tensor " + tensor + " of shape " + shape(misfit->given.shape()) +
        " does not fit layer " + layer + ", which takes " + shape(parameter.shape()));
  }
  // With unknown paths and wrong shapes dealt with, what remains is reported as a type that does
  // not fit.
  throw ModelAdapterError::unsupportedAdapterType(
      "Adapter tensor " + tensor + " of type " + dtypeText(misfit->given.dtype()) +
      " does not fit layer " + layer + ", which takes " + dtypeText(parameter.dtype()));
}

LoRAContainer::LoRAContainer(LoRAConfiguration configuration, nn::ModuleParameters parameters,
                             std::map<std::string, Source> sources)
    : configuration(std::move(configuration)),
      parameters(std::move(parameters)),
      sources(std::move(sources)) {
  // this-> is needed: the constructor's arguments have the members' names and have already been
  // moved from. The count is checked first, so a refusal costs no evaluation.
  checkLayerCount(this->configuration);
  evaluate(this->parameters);
}

LoRAContainer LoRAContainer::from(LanguageModel& model, const LoRAConfiguration& configuration) {
  checkLayerCount(configuration);
  const auto& lora = loraModel(model);
  // Freezing comes before wrapping, so that the base weights are out of trainableParameters()
  // while the new layers can still add theirs. With numLayers 0 nothing is wrapped and the whole
  // model ends up frozen.
  model.freeze();
  applyReplacements(model, lora, planAdapters(lora, configuration));
  return LoRAContainer(configuration, model.trainableParameters());
}

LoRAContainer LoRAContainer::from(const std::filesystem::path& directory) {
  auto configuration = LoRAConfiguration::fromJSON(
      json::readFile(directory / "adapter_config.json", kConfigurationLimit));
  auto [arrays, metadata] = loadSafetensorsConcurrently({directory / "adapters.safetensors"});
  return LoRAContainer(std::move(configuration), nn::ModuleParameters::unflattened(arrays));
}

// Both checks run before applyReplacements, the first step that alters the model. The plan that
// was checked is the very plan that is applied, so the arrays meet the same layers that they were
// compared with.
void LoRAContainer::load(LanguageModel& model) const {
  const auto& lora = loraModel(model);
  checkArraysFallInTargetLayers(model, lora, configuration, parameters);
  const auto plan = planAdapters(lora, configuration);
  checkAdapterArraysFit(plannedParameters(model, lora, plan), parameters, sources);
  applyReplacements(model, lora, plan);
  model.update(parameters, nn::Verify::noUnusedKeys | nn::Verify::shapeMismatch);
}

void LoRAContainer::fuse(LanguageModel& model) const {
  const auto& lora = loraModel(model);
  load(model);
  // Plans anew after load, because the targets are now the adapter layers that load put in.
  // Targets that are no LoRALayer give null and stay.
  replaceTargets(model, lora, configuration, [](const std::shared_ptr<nn::Module>& module) {
    auto layer = std::dynamic_pointer_cast<LoRALayer>(module);
    return layer ? layer->fused() : nullptr;
  });
}

// Works from the configuration alone and never reads the container's arrays, so it also reverts
// matching adapter layers that another container filled. Adapter layers outside the selected
// layers and keys remain.
void LoRAContainer::unload(LanguageModel& model) const {
  auto lora = dynamic_cast<const LoRAModel*>(&model);
  if (!lora) return;
  replaceTargets(model, *lora, configuration, [](const std::shared_ptr<nn::Module>& module) {
    auto layer = std::dynamic_pointer_cast<LoRALayer>(module);
    return layer ? layer->reverted() : nullptr;
  });
}

}  // namespace VantrelCommon
