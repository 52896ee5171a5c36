/*
 * Builds a drafter from a model folder: the text of config.json gives the base configuration,
 * whose model type selects the creator in the type registry, and the weights are then loaded into
 * the new object. The shared registries and the shared factory are function-local statics, built
 * on first use.
 */
#include "VantrelCommon/generate/iterators/MTPDrafterFactory.h"

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "json/DecodingError.h"
#include "json/Parse.h"
#include "runtime/Task.h"

namespace VantrelCommon {

// Handed out as a mutable reference, so types registered later are seen by a factory that already
// holds it.
ModelTypeRegistry<MTPDrafterModel>& MTPDrafterTypeRegistry::shared() {
  static ModelTypeRegistry<MTPDrafterModel> registry;
  return registry;
}

const ModelConfiguration& MTPDrafterRegistry::gemma4_26B_assistant_bf16() {
  static const ModelConfiguration configuration =
      ModelConfiguration::fromId("mlx-community/gemma-4-26B-A4B-it-assistant-bf16");
  return configuration;
}

const ModelConfiguration& MTPDrafterRegistry::gemma4_31B_assistant_bf16() {
  static const ModelConfiguration configuration =
      ModelConfiguration::fromId("mlx-community/gemma-4-31B-it-assistant-bf16");
  return configuration;
}

MTPDrafterRegistry& MTPDrafterRegistry::shared() {
  // Calling the two accessors here builds their configurations first, whatever the static order
  // across source files.
  static MTPDrafterRegistry registry(
      std::vector<ModelConfiguration>{gemma4_26B_assistant_bf16(), gemma4_31B_assistant_bf16()});
  return registry;
}

const MTPDrafterModelFactory& MTPDrafterModelFactory::shared() {
  // The factory stores references; both registries are statics of their own functions and exist
  // before it does.
  static const MTPDrafterModelFactory factory(MTPDrafterTypeRegistry::shared(),
                                              MTPDrafterRegistry::shared());
  return factory;
}

MTPDrafterContext MTPDrafterModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                                const TokenizerLoader&, std::stop_token) const {
  // The file name is kept apart so that error messages carry it without the folder path.
  const auto file = configuration.modelDirectory / "config.json";
  const std::string fileName = file.filename().string();
  std::string text;
  try {
    // Read failures of all standard exception kinds, the size limit included, become one
    // configuration file error.
    text = json::readFile(file, json::ParseLimits{}.maxBytes);
  } catch (const std::exception& e) {
    throw ModelFactoryError::configurationFileError(fileName, configuration.name, e.what());
  }
  BaseConfiguration base;
  std::shared_ptr<MTPDrafterModel> drafter;
  try {
    // Both steps decode the same text, so a bad field in either gives the same error kind. An
    // unsupported model type is not caught here and passes through.
    base = BaseConfiguration::fromJSON(text);
    drafter = typeRegistry_.createModel(text, base.modelType);
  } catch (const json::DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError(fileName, configuration.name,
                                                        decodingErrorSummary(e));
  }
  // The quantization settings come from the base configuration, so that must be decoded before the
  // weights.
  loadWeightsAsync(configuration.modelDirectory, drafter, std::nullopt, base.perLayerQuantization(),
                   configuration.weightFileSelection)
      .value();
  return MTPDrafterContext(ModelConfiguration::fromDirectory(configuration.modelDirectory),
                           std::move(drafter));
}

}  // namespace VantrelCommon
