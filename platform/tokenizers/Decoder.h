#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tokenizers {

// Turns token texts back into text pieces; the decoded text is the pieces joined.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decodeChain(std::vector<std::string>& tokens) const = 0;
};

// Builds the decoder of a tokenizer.json "decoder" entry; null gives nullptr. An unknown type
// throws UnsupportedComponentError when `strict`, and is left out otherwise.
std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& config, bool strict);

// The reference's clean-up of tokenization spaces (" ." -> ".", " n't" -> "n't", ...).
std::string cleanUpTokenization(std::string text);

}  // namespace tokenizers
