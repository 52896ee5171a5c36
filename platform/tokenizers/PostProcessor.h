#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "tokenizers/Vocab.h"

namespace tokenizers {

// Adds the special tokens around one encoded sequence (called only when special tokens are
// wanted).
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void addSpecialTokens(std::vector<TokenId>& ids) const = 0;
};

// Builds the post-processor of a tokenizer.json "post_processor" entry; null gives nullptr.
// An unknown type throws UnsupportedComponentError when `strict`, and is left out otherwise.
std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& config, bool strict);

// The single-sequence template "[bos] $A [eos]"; absent ids are left out.
std::unique_ptr<PostProcessor> makeBosEosProcessor(std::optional<TokenId> bos,
                                                   std::optional<TokenId> eos);

}  // namespace tokenizers
