/*
 * Loads a text model from a local directory in a fixed order: read config.json, build the
 * architecture it names, settle the chat settings, then load the weights on the calling thread
 * while a task loads the tokenizer. The settings come before the weights, so a configuration that
 * cannot be read or decoded fails before the expensive part starts. The factory keeps nothing but
 * pointers to three registries; what a load produces lives in the locals of _load until they move
 * into the returned ModelContext.
 */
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
#include "runtime/Cancellation.h"
#include "runtime/Task.h"

namespace VantrelLLM {

namespace {

// Serves both as the path to open and as the file name in the errors, so the two cannot drift
// apart.
constexpr const char* kConfigurationFile = "config.json";

// Passes a function's address rather than a factory, so this line itself builds no registry; that
// waits until modelFactory() is called. Nothing refers to the object by name: it works through its
// constructor, which runs during static initialization.
const ModelFactoryTrampolineRegistration registration("VantrelLLM.TrampolineModelFactory",
                                                      &TrampolineModelFactory::modelFactory);

}  // namespace

// Takes references, so a registry cannot be left out, and stores their addresses without copying
// the registries.
LLMModelFactory::LLMModelFactory(ModelTypeRegistry<LanguageModel>& typeRegistry,
                                 const AbstractModelRegistry& modelRegistry,
                                 const ChatConventionsRegistry& conventionsRegistry)
    : typeRegistry_(&typeRegistry),
      modelRegistry_(&modelRegistry),
      conventionsRegistry_(&conventionsRegistry) {}

std::shared_ptr<const LLMModelFactory> LLMModelFactory::shared() {
  // The arguments are evaluated first, so the statics inside LLMTypeRegistry::shared() and
  // LLMRegistry::shared() are complete before this one. Statics are destroyed in reverse order,
  // which keeps those two registries alive longer than this pointer.
  static const auto factory = std::make_shared<const LLMModelFactory>(
      LLMTypeRegistry::shared(), LLMRegistry::shared(), ChatConventionsRegistry::shared());
  return factory;
}

// The derived pointer converts to a base pointer that shares ownership, so repeated calls hand out
// the same factory object.
std::shared_ptr<const StandardModelFactory> TrampolineModelFactory::modelFactory() {
  return LLMModelFactory::shared();
}

ModelContext LLMModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                    const TokenizerLoader& tokenizerLoader,
                                    std::stop_token stop) const {
  // A reference into the caller's configuration, which outlives the call; it serves as a key for
  // the convention lookups and as the model's name in errors.
  const auto& name = configuration.name;
  const auto text = readConfiguration(configuration);
  // The model has its structure from here on, but its weights arrive with loadWeights below. The
  // settings in between ask it only for its own tool-call format and reasoning configuration.
  auto [base, model] = createArchitecture(text, name);

  // The file's end-token ids replace those of config.json; its stop strings are added.
  auto eosTokenIds = base.effectiveEOSTokenIds();
  // A local value like eosTokenIds, so the merge below leaves the caller's configuration
  // untouched.
  auto stopStrings = configuration.effectiveStopStrings();
  if (const auto generation = GenerationConfigFile::read(configuration.modelDirectory)) {
    // Has to run before the caller's ids are inserted. With {2} from config.json, {2, 7} in the
    // file and {9} from the caller, the result is {2, 7, 9}; inserting first would let the
    // replacement drop the 9.
    generation->merge(eosTokenIds, stopStrings);
  }
  // End tokens the caller names are the caller's additions: they join the model's.
  eosTokenIds.insert(configuration.eosTokenIds.begin(), configuration.eosTokenIds.end());

  // The first source with an answer wins: the caller's configuration, then the conventions
  // registered for this name and model type, then what the tokenizer directory and the model's own
  // format yield. A format set by the caller skips both lookups.
  auto toolCallFormat = configuration.toolCallFormat;
  if (!toolCallFormat) toolCallFormat = conventionsRegistry_->toolCallFormat(name, base.modelType);
  if (!toolCallFormat) {
    toolCallFormat =
        resolvedToolCallFormat(configuration.tokenizerDirectory, model->toolCallFormat());
  }
  // Follows the same precedence as the tool-call format, with the model itself as the last source.
  auto reasoningConfig = configuration.reasoningConfig;
  if (!reasoningConfig) {
    reasoningConfig = conventionsRegistry_->reasoningConfig(name, base.modelType);
  }
  // No further source follows, so whatever the model answers here stands.
  if (!reasoningConfig) reasoningConfig = model->reasoningConfig();

  // Last exit before the costly work. Neither the weight loading nor the tokenizer loader is
  // handed the stop token, so this function looks at it here and once more after the weights.
  runtime::checkCancellation(stop);
  // Destroying the task on an error cancels it and waits for it.
  auto tokenizerTask =
      runtime::spawn([&tokenizerLoader, directory = configuration.tokenizerDirectory] {
        // The loader is captured by reference and the directory by value. The reference stays
        // valid because _load does not leave while the task runs: it either collects the value
        // below or destroys the task, which waits.
        return tokenizerLoader.load(directory);
      });
  // Fills the model in place on the calling thread while the tokenizer task runs. The per-layer
  // quantization comes from the same config.json that shaped the model. An exception here unwinds
  // through tokenizerTask.
  loadWeights(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization(),
              configuration.weightFileSelection);
  // Checked before the result is collected, so a cancelled load drops the tokenizer task through
  // its destructor instead of going on to assemble a context.
  runtime::checkCancellation(stop);
  // Waits for the task if it is still running. A tokenizer error surfaces here, after the weights;
  // if both loads fail, the caller sees the weight error.
  const auto tokenizer = tokenizerTask.value();

  // The caller's generator comes first, then the one the model offers, then the default. The
  // choice has to wait until here because the model's own generator is made from the loaded
  // tokenizer.
  std::shared_ptr<const MessageGenerator> messageGenerator = configuration.messageGenerator;
  if (!messageGenerator) {
    // The type registry yields LanguageModel pointers; one that is not an LLMModel has no
    // messageGenerator to ask, so it gets the default.
    if (auto llm = std::dynamic_pointer_cast<LLMModel>(model)) {
      messageGenerator = llm->messageGenerator(*tokenizer);
    } else {
      messageGenerator = std::make_shared<DefaultMessageGenerator>();
    }
  }

  // Stays empty when the tokenizer sits beside the weights. The comparison is between paths as
  // written, not files on disk: models/x and models/./x differ, and the source is then recorded
  // although both name one folder.
  std::optional<TokenizerSource> tokenizerSource;
  if (configuration.tokenizerDirectory != configuration.modelDirectory) {
    tokenizerSource = TokenizerSource::directory(configuration.tokenizerDirectory);
  }
  ModelSettings settings;
  settings.defaultPrompt = configuration.defaultPrompt;
  settings.extraEOSTokens = configuration.extraEOSTokens;
  // Both collections are final by now and are not used again below, so they can be moved.
  settings.stopStrings = std::move(stopStrings);
  settings.eosTokenIds = std::move(eosTokenIds);
  settings.toolCallFormat = toolCallFormat;
  settings.reasoningConfig = std::move(reasoningConfig);
  // Records the caller's own generator, which may be null, and not the one chosen above. The
  // chosen one goes to the input processor instead.
  settings.messageGenerator = configuration.messageGenerator;
  auto contextConfiguration = ModelConfiguration::fromDirectory(
      configuration.modelDirectory, std::move(settings), std::move(tokenizerSource));
  // Must be built before the return statement moves contextConfiguration away. The processor and
  // the context receive the same tokenizer.
  auto processor = std::make_shared<LLMUserInputProcessor>(tokenizer, contextConfiguration,
                                                           std::move(messageGenerator));
  // The context switches the model to inference mode.
  return ModelContext(std::move(contextConfiguration), std::move(model), std::move(processor),
                      tokenizer);
}

std::string LLMModelFactory::readConfiguration(const ResolvedModelConfiguration& configuration) {
  try {
    // The size limit is the default maxBytes of the JSON parser's limits, so a runaway file is not
    // read without bound.
    return json::readFile(configuration.modelDirectory / kConfigurationFile,
                          json::ParseLimits{}.maxBytes);
  } catch (const std::exception& e) {
    // A missing file and other read failures end up as the same error kind; the text of the
    // original exception tells them apart.
    throw ModelFactoryError::configurationFileError(kConfigurationFile, configuration.name,
                                                    e.what());
  }
}

// Uses the JSON text twice: once for the fields common to the architectures, which give modelType,
// and again in the creator chosen by that type, which decodes its own record. For "model_type":
// "qwen2" the second pass decodes a Qwen2Configuration and builds a Qwen2Model.
std::pair<BaseConfiguration, std::shared_ptr<LanguageModel>> LLMModelFactory::createArchitecture(
    const std::string& configuration, const std::string& name) const {
  try {
    auto base = BaseConfiguration::fromJSON(configuration);
    auto model = typeRegistry_->createModel(configuration, base.modelType);
    return {std::move(base), std::move(model)};
  } catch (const json::DecodingError& e) {
    // Only decoding errors are translated. What the registry throws for an unknown type or an
    // invalid configuration passes through unchanged.
    throw ModelFactoryError::configurationDecodingError(kConfigurationFile, name,
                                                        decodingErrorSummary(e));
  }
}

// Hands the text straight to the registry. Unlike createArchitecture it translates no errors, so a
// decoding failure leaves in the form the registry throws it.
std::optional<LoRAModelMetadata> LLMModelFactory::loraMetadata(
    const std::string& configurationData) const {
  return typeRegistry_->loraMetadata(configurationData);
}

}  // namespace VantrelLLM
