#pragma once

// A synthetic model folder of the tests' "tiny" model type and the factory that loads it the way
// the text-model factory does: config.json decoded, the model made through a type registry,
// the tokenizer loaded beside the weights.

#include <filesystem>

#include "VantrelCommon/load/GenericModelFactory.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"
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

  mutable VantrelCommon::ModelTypeRegistry<VantrelCommon::LanguageModel> types;

 private:
  VantrelCommon::AbstractModelRegistry registry_;
};

}  // namespace loadtest
