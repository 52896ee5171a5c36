#pragma once

// The tokenizer loader that the engine hands to model loading.

#include <filesystem>
#include <memory>

#include "VantrelCommon/load/TokenizerLoader.h"
#include "engine/TokenizerBridge.h"

namespace engine {

// Builds the bridge over the library's tokenizer of a local folder, in strict mode: unknown
// components and a broken tokenizer configuration are errors. Reads only the folder. The
// library's errors are thrown unchanged.
class TransformersTokenizerLoader final : public VantrelCommon::TokenizerLoader {
 public:
  std::shared_ptr<const VantrelCommon::Tokenizer> load(
      const std::filesystem::path& directory) const override {
    return std::make_shared<TokenizerBridge>(tokenizers::Tokenizer::fromFolder(directory, true));
  }
};

}  // namespace engine
