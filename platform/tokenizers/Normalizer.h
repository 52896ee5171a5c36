#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tokenizers {

// Rewrites the text of one piece between added tokens before pre-tokenization.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// Builds the normalizer of a tokenizer.json "normalizer" entry; null gives nullptr. An unknown
// type throws UnsupportedComponentError when `strict`, and is left out otherwise.
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& config, bool strict);

}  // namespace tokenizers
