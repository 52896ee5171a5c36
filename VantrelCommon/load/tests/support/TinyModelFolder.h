/*
 * Writes a complete model folder to disk and loads it back into a ModelContext.
 * writeTinyModelFolder and decodeTiny share the key names of config.json, and the weights come
 * from the same TinyConfiguration that the file records. _load reads the configuration first,
 * since the model type picks the creator in the registry, and then loads tokenizer and weights
 * side by side. Failures to read or decode config.json are turned into ModelFactoryError, while
 * later errors pass through as they are.
 */
#pragma once

// A synthetic model folder of the tests' "tiny" model type and the factory that loads it the way
// the text-model factory does: config.json decoded, the model made through a type registry,
// the tokenizer loaded beside the weights.

#include <mlx/mlx.h>

#include <filesystem>

#include "VantrelCommon/load/GenericModelFactory.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "json/Decoder.h"
#include "json/Parse.h"
#include "runtime/Cancellation.h"
#include "runtime/Task.h"
#include "support/TemporaryDirectory.h"
#include "support/TinyLanguageModel.h"

namespace loadtest {

// config.json (model_type "tiny"), model.safetensors with seeded weights and a word-level
// tokenizer of the words "hello", "world", "<unk>" and "</s>".
void writeTinyModelFolder(const std::filesystem::path& folder, const TinyConfiguration& c = {});

class TinyModelFactory : public VantrelCommon::StandardModelFactory {
 public:
  TinyModelFactory();
  const VantrelCommon::AbstractModelRegistry& modelRegistry() const override { return registry_; }
  VantrelCommon::ModelContext _load(const VantrelCommon::ResolvedModelConfiguration& configuration,
                                    const VantrelCommon::TokenizerLoader& tokenizerLoader,
                                    std::stop_token stop) const override;

  // Mutable so that the registry can be changed through a const factory and used without
  // restriction in the const _load.
  mutable VantrelCommon::ModelTypeRegistry<VantrelCommon::LanguageModel> types;

 private:
  VantrelCommon::AbstractModelRegistry registry_;
};

using namespace VantrelCommon;

inline void writeTinyModelFolder(const std::filesystem::path& folder, const TinyConfiguration& c) {
  // The end-of-sequence id 3 must stay equal to the id of "</s>" in tokenizer.json below.
  writeFile(folder / "config.json", R"({"model_type": "tiny", "hidden_size": )" +
                                        std::to_string(c.hiddenSize) + R"(, "vocab_size": )" +
                                        std::to_string(c.vocabularySize) +
                                        R"(, "num_hidden_layers": )" +
                                        std::to_string(c.layerCount) + R"(, "eos_token_id": 3})");
  // The fixed seed lets a test rebuild the expected tensors with randomWeights(c, 42) and compare
  // them with what was loaded.
  mx::save_safetensors((folder / "model.safetensors").string(),
                       TinyLanguageModel::randomWeights(c, 42));
  // "hello world" encodes to 0, 1 and an unlisted word to 2; without a post-processor no end token
  // is appended. The ids run up to 3, so the model needs a vocabulary of at least 4 to embed them.
  writeFile(folder / "tokenizer.json", R"({
    "version": "1.0", "truncation": null, "padding": null,
    "added_tokens": [{"id": 3, "content": "</s>", "single_word": false, "lstrip": false,
                      "rstrip": false, "normalized": false, "special": true}],
    "normalizer": null,
    "pre_tokenizer": {"type": "Whitespace"},
    "post_processor": null,
    "decoder": null,
    "model": {"type": "WordLevel", "vocab": {"hello": 0, "world": 1, "<unk>": 2, "</s>": 3},
              "unk_token": "<unk>"}})");
  writeFile(folder / "tokenizer_config.json", R"({"eos_token": "</s>", "unk_token": "<unk>"})");
}

inline TinyConfiguration decodeTiny(const std::string& text) {
  const auto document = json::Document::parse(text, {.allowJSON5 = true});
  auto c = document.decoder().container();
  // The order follows the fields of TinyConfiguration, because the braces fill them by position. A
  // missing key throws, so the struct's defaults never stand in for one.
  return {c.required<int>("hidden_size"), c.required<int>("vocab_size"),
          c.required<int>("num_hidden_layers")};
}

inline TinyModelFactory::TinyModelFactory()
    : types({{"tiny", [](const std::string& configuration) -> std::shared_ptr<LanguageModel> {
                // The creator gets the full text of config.json and decodes its own keys from it,
                // apart from what BaseConfiguration reads.
                return std::make_shared<TinyLanguageModel>(decodeTiny(configuration));
              }}}) {}

inline ModelContext TinyModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                            const TokenizerLoader& tokenizerLoader,
                                            std::stop_token stop) const {
  const auto file = configuration.modelDirectory / "config.json";
  std::string text;
  try {
    text = json::readFile(file, json::ParseLimits{}.maxBytes);
  } catch (const std::exception& e) {
    throw ModelFactoryError::configurationFileError(file.filename().string(), configuration.name,
                                                    e.what());
  }
  BaseConfiguration base;
  std::shared_ptr<LanguageModel> model;
  // Two decodes share this handler: the common fields, which yield the model type, and the model's
  // own. Exceptions other than DecodingError leave _load unchanged.
  try {
    base = BaseConfiguration::fromJSON(text);
    model = types.createModel(text, base.modelType);
  } catch (const json::DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError(
        file.filename().string(), configuration.name, decodingErrorSummary(e));
  }
  // The last point at which a stop request is looked at, placed before the tokenizer and weight
  // loading begin.
  runtime::checkCancellation(stop);
  // The directory is copied into the task, but the loader is captured by reference and must live
  // until the task is done.
  auto tokenizer = runtime::spawn([&tokenizerLoader, directory = configuration.tokenizerDirectory] {
    return tokenizerLoader.load(directory);
  });
  loadWeights(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization(),
              configuration.weightFileSelection);
  // tokenizer.value() collects the task's result, so the context is put together after the weights
  // are in the model.
  return ModelContext(ModelConfiguration::fromDirectory(configuration.modelDirectory), model,
                      nullptr, tokenizer.value());
}

}  // namespace loadtest
