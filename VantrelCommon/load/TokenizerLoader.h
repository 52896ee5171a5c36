#pragma once

#include <filesystem>
#include <memory>

#include "VantrelCommon/generate/Tokenizer.h"

namespace VantrelCommon {

// Loads the tokenizer of a local tokenizer directory; the engine supplies the implementation
// over the tokenizer library. Implementations may be called from any thread.
class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  // Throws the library's errors unchanged.
  virtual std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const = 0;
};

}  // namespace VantrelCommon
