#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tokenizers {

// One piece of text on its way to the model.
struct PreToken {
  std::string text;
  // The piece begins where the whole input text begins (Metaspace's "first" scheme).
  bool atStart = false;
};

// Splits (and may rewrite) the pieces of normalized text into the words the model tokenizes.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void preTokenize(std::vector<PreToken>& pieces) const = 0;
};

// Builds the pre-tokenizer of a tokenizer.json "pre_tokenizer" entry; null gives nullptr. An
// unknown type throws UnsupportedComponentError when `strict`, and is left out otherwise.
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& config, bool strict);

}  // namespace tokenizers
