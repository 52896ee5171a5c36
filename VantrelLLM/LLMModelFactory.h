#pragma once

// The model factory of the text architectures: config.json to an architecture through the
// model-type registry, end tokens and stop strings merged from generation_config.json, the
// chat conventions settled, the weights loaded while the tokenizer loads beside them, and the
// context assembled with the text input processor. The factory registry finds the shared
// factory under "VantrelLLM.TrampolineModelFactory".

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VantrelCommon/conversion/ModelConversionOptions.h"
#include "VantrelCommon/load/ChatConventionsRegistry.h"
#include "VantrelCommon/load/GenericModelFactory.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"
#include "VantrelCommon/model/LoRAModel.h"

namespace VantrelLLM {

using namespace VantrelCommon;

// Holds no per-load state; any number of loads may run at once.
class LLMModelFactory : public StandardModelFactory {
 public:
  // The registries must outlive the factory.
  LLMModelFactory(ModelTypeRegistry<LanguageModel>& typeRegistry,
                  const AbstractModelRegistry& modelRegistry,
                  const ChatConventionsRegistry& conventionsRegistry);

  // Over LLMTypeRegistry::shared(), LLMRegistry::shared() and ChatConventionsRegistry::shared();
  // built on first use, once.
  static std::shared_ptr<const LLMModelFactory> shared();

  ModelTypeRegistry<LanguageModel>& typeRegistry() const { return *typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return *modelRegistry_; }
  const ChatConventionsRegistry& conventionsRegistry() const { return *conventionsRegistry_; }

  // Throws ModelFactoryError configurationFileError (config.json unreadable),
  // configurationDecodingError (config.json or the architecture's record does not decode),
  // unsupportedModelType and invalidConfiguration from the registry; weight-loading,
  // tokenizer-loading and cancellation errors unchanged. generation_config.json never fails a
  // load: a broken one is logged and ignored.
  ModelContext _load(const ResolvedModelConfiguration& configuration,
                     const TokenizerLoader& tokenizerLoader, std::stop_token stop) const override;

  // The LoRA metadata of the model config.json describes (no weights are read).
  std::optional<LoRAModelMetadata> loraMetadata(const std::string& configurationData) const;

  // Model conversion (see VantrelCommon/conversion/ModelConversion.h) of a model whose
  // architecture is created here from config.json. Throws sourceAlreadyQuantized for a quantized
  // config.json and the factory's errors for one that cannot be read or decoded or names an
  // unknown type, all before anything is written; then what the conversion throws.
  ModelConversionResult convert(const ResolvedModelConfiguration& configuration,
                                const std::filesystem::path& output,
                                const ModelConversionOptions& options,
                                const ModelConversionProgressHandler& progressHandler) const;
  // A local directory; without a tokenizer directory the model directory serves.
  ModelConversionResult convert(const std::filesystem::path& modelDirectory,
                                const std::optional<std::filesystem::path>& tokenizerDirectory,
                                const std::filesystem::path& output,
                                const ModelConversionOptions& options,
                                const ModelConversionProgressHandler& progressHandler) const;
  // Fetched through the downloader first: each download report goes to downloadProgressHandler
  // and then, as a downloading stage, to progressHandler.
  ModelConversionResult convert(const Downloader& downloader,
                                const ModelConfiguration& configuration,
                                const std::filesystem::path& output,
                                const ModelConversionOptions& options, bool useLatest,
                                const DownloadProgressHandler& downloadProgressHandler,
                                const ModelConversionProgressHandler& progressHandler) const;
  // The same with the default options for the three settings and no conversion reports.
  ModelConversionResult convert(const Downloader& downloader,
                                const ModelConfiguration& configuration,
                                const std::filesystem::path& output, std::optional<int> bits,
                                std::optional<int> groupSize, nn::QuantizationMode mode,
                                bool useLatest,
                                const DownloadProgressHandler& progressHandler) const;

 private:
  // config.json of the configuration's model directory; configurationFileError when unreadable.
  static std::string readConfiguration(const ResolvedModelConfiguration& configuration);
  // The architecture config.json names; decoding errors become configurationDecodingError.
  std::pair<BaseConfiguration, std::shared_ptr<LanguageModel>> createArchitecture(
      const std::string& configuration, const std::string& name) const;

  ModelTypeRegistry<LanguageModel>* typeRegistry_;
  const AbstractModelRegistry* modelRegistry_;
  const ChatConventionsRegistry* conventionsRegistry_;
};

// The factory registry's way to this module: hands out LLMModelFactory::shared().
struct TrampolineModelFactory {
  static std::shared_ptr<const StandardModelFactory> modelFactory();
};

}  // namespace VantrelLLM
