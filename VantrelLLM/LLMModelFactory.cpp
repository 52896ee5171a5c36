#include "VantrelLLM/LLMModelFactory.h"

#include "VantrelCommon/generate/GenerationConfigFile.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/ModelFactoryRegistry.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelCommon/tools/ToolCallFormatDetection.h"
#include "VantrelLLM/LLMModel.h"
#include "VantrelLLM/LLMRegistry.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/LLMUserInputProcessor.h"
#include "json/Decoder.h"
#include "logging/Logger.h"
#include "runtime/Cancellation.h"
#include "runtime/Task.h"

namespace VantrelLLM {

namespace {

const logging::Logger& logger() {
  static const logging::Logger instance("Vantrel", "LLMModelFactory");
  return instance;
}

constexpr const char* kConfigurationFile = "config.json";
constexpr const char* kGenerationConfigurationFile = "generation_config.json";

// The file's record; none when it is missing, and none with a warning naming the file when it
// cannot be read or decoded.
std::optional<GenerationConfigFile> readGenerationConfiguration(
    const std::filesystem::path& directory, const std::string& model) {
  const auto file = directory / kGenerationConfigurationFile;
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  try {
    return json::decode<GenerationConfigFile>(json::readFile(file, json::ParseLimits{}.maxBytes),
                                              {.allowJSON5 = true});
  } catch (const std::exception& e) {
    logger().error("Ignoring {} of model '{}': {}", logging::pub(file.string()),
                   logging::pub(model), logging::pub(decodingErrorSummary(e)));
    return std::nullopt;
  }
}

const ModelFactoryTrampolineRegistration registration("VantrelLLM.TrampolineModelFactory",
                                                      &TrampolineModelFactory::modelFactory);

}  // namespace

LLMModelFactory::LLMModelFactory(ModelTypeRegistry<LanguageModel>& typeRegistry,
                                 const AbstractModelRegistry& modelRegistry,
                                 const ChatConventionsRegistry& conventionsRegistry)
    : typeRegistry_(&typeRegistry),
      modelRegistry_(&modelRegistry),
      conventionsRegistry_(&conventionsRegistry) {}

std::shared_ptr<const LLMModelFactory> LLMModelFactory::shared() {
  static const auto factory = std::make_shared<const LLMModelFactory>(
      LLMTypeRegistry::shared(), LLMRegistry::shared(), ChatConventionsRegistry::shared());
  return factory;
}

std::shared_ptr<const StandardModelFactory> TrampolineModelFactory::modelFactory() {
  return LLMModelFactory::shared();
}

ModelContext LLMModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                    const TokenizerLoader& tokenizerLoader,
                                    std::stop_token stop) const {
  const auto& name = configuration.name;
  std::string text;
  try {
    text = json::readFile(configuration.modelDirectory / kConfigurationFile,
                          json::ParseLimits{}.maxBytes);
  } catch (const std::exception& e) {
    throw ModelFactoryError::configurationFileError(kConfigurationFile, name, e.what());
  }

  BaseConfiguration base;
  std::shared_ptr<LanguageModel> model;
  try {
    base = BaseConfiguration::fromJSON(text);
    model = typeRegistry_->createModel(text, base.modelType);
  } catch (const json::DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError(kConfigurationFile, name,
                                                        decodingErrorSummary(e));
  }

  // The file's end-token ids replace those of config.json; its stop strings are added.
  auto eosTokenIds = base.effectiveEOSTokenIds();
  auto stopStrings = configuration.stopStrings;
  if (auto generation = readGenerationConfiguration(configuration.modelDirectory, name)) {
    if (generation->eosTokenIds) {
      const auto& ids = generation->eosTokenIds->values;
      eosTokenIds = {ids.begin(), ids.end()};
    }
    stopStrings.merge(generation->stopStrings);
  }

  auto toolCallFormat = configuration.toolCallFormat;
  if (!toolCallFormat) toolCallFormat = conventionsRegistry_->toolCallFormat(name, base.modelType);
  if (!toolCallFormat) {
    toolCallFormat =
        resolvedToolCallFormat(configuration.tokenizerDirectory, model->toolCallFormat());
  }
  auto reasoningConfig = configuration.reasoningConfig;
  if (!reasoningConfig) {
    reasoningConfig = conventionsRegistry_->reasoningConfig(name, base.modelType);
  }
  if (!reasoningConfig) reasoningConfig = model->reasoningConfig();

  runtime::checkCancellation(stop);
  // Destroying the task on an error cancels it and waits for it.
  auto tokenizerTask =
      runtime::spawn([&tokenizerLoader, directory = configuration.tokenizerDirectory] {
        return tokenizerLoader.load(directory);
      });
  loadWeights(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization(),
              configuration.weightFileSelection);
  runtime::checkCancellation(stop);
  const auto tokenizer = tokenizerTask.value();

  std::shared_ptr<const MessageGenerator> messageGenerator = configuration.messageGenerator;
  if (!messageGenerator) {
    if (auto llm = std::dynamic_pointer_cast<LLMModel>(model)) {
      messageGenerator = llm->messageGenerator(*tokenizer);
    } else {
      messageGenerator = std::make_shared<DefaultMessageGenerator>();
    }
  }

  ModelConfiguration::Settings settings;
  if (configuration.tokenizerDirectory != configuration.modelDirectory) {
    settings.tokenizerSource = TokenizerSource::directory(configuration.tokenizerDirectory);
  }
  settings.defaultPrompt = configuration.defaultPrompt;
  settings.extraEOSTokens = configuration.extraEOSTokens;
  settings.stopStrings = std::move(stopStrings);
  settings.eosTokenIds = std::move(eosTokenIds);
  settings.toolCallFormat = toolCallFormat;
  settings.reasoningConfig = std::move(reasoningConfig);
  settings.messageGenerator = configuration.messageGenerator;
  auto contextConfiguration =
      ModelConfiguration::fromDirectory(configuration.modelDirectory, std::move(settings));
  auto processor = std::make_shared<LLMUserInputProcessor>(tokenizer, contextConfiguration,
                                                           std::move(messageGenerator));
  // The context switches the model to inference mode.
  return ModelContext(std::move(contextConfiguration), std::move(model), std::move(processor),
                      tokenizer);
}

std::optional<LoRAModelMetadata> LLMModelFactory::loraMetadata(
    const std::string& configurationData) const {
  return typeRegistry_->loraMetadata(configurationData);
}

}  // namespace VantrelLLM
