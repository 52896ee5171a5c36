#pragma once

// Prompt-cache reuse rules of the Harmony (gpt_oss) and Onyx (atem) channel protocols: when a
// new turn only adds tool results after the model's tool-call frames, the cached conversation
// is kept and only the new part is prefilled, even though the rendered prompt closes the last
// call frame differently from the tokens the model generated. Chat sessions ask these rules
// before the default ones. Immutable values.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/PromptCacheReuse.h"

namespace VantrelCommon {

class HarmonyToolRestartRule final : public PromptCacheReuseRule {
 public:
  explicit HarmonyToolRestartRule(std::int64_t callToken) : callToken(callToken) {}

  std::optional<PromptCacheReuseDecision> decide(const PromptCacheTurn& turn,
                                                 const PromptCacheState& cache) const override;

  std::int64_t callToken;  // "<|call|>"
};

class OnyxToolRestartRule final : public PromptCacheReuseRule {
 public:
  // Nothing unless the four control strings have four distinct vocabulary ids.
  static std::optional<OnyxToolRestartRule> make(std::shared_ptr<const Tokenizer> tokenizer);

  std::optional<PromptCacheReuseDecision> decide(const PromptCacheTurn& turn,
                                                 const PromptCacheState& cache) const override;
  // The positions of the end tokens of the assistant's tool frames, in order.
  std::vector<std::size_t> toolFramePositions(const std::vector<std::int64_t>& tokens) const;

  std::int64_t startToken;
  std::int64_t messageToken;
  std::int64_t eomToken;
  std::int64_t eotToken;
  std::shared_ptr<const Tokenizer> tokenizer;

 private:
  OnyxToolRestartRule(std::int64_t start, std::int64_t message, std::int64_t eom, std::int64_t eot,
                      std::shared_ptr<const Tokenizer> tokenizer)
      : startToken(start),
        messageToken(message),
        eomToken(eom),
        eotToken(eot),
        tokenizer(std::move(tokenizer)) {}
};

}  // namespace VantrelCommon
