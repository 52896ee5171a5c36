#pragma once

// One generation round of a chat turn: the token loop over a prefilled iterator with the
// decoder of the model's tool-call format, streaming its events, and the token ids it generated.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/generate/GenerationTask.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

struct ChatGenerationRun {
  GenerationStream<Generation> stream;
  GenerationTask task;
  std::shared_ptr<const std::vector<std::int64_t>> generatedTokens;

  // Waits for the task; every token id the iterator returned, in order.
  std::vector<std::int64_t> value() const;
};

// The decoder of the configuration's format (json when it names none) over its stop strings;
// the completion record counts promptTokenCount prompt tokens. The iterator (plain or
// speculative) was built and prefilled with arrayStream.
ChatGenerationRun makeGenerationRun(std::int64_t promptTokenCount,
                                    const ModelConfiguration& modelConfiguration,
                                    std::shared_ptr<const Tokenizer> tokenizer,
                                    std::unique_ptr<TokenIteratorProtocol> iterator,
                                    GenerationArrayStream arrayStream,
                                    const std::optional<ToolDefinitions>& tools,
                                    ToolCallPolicy toolCallPolicy);

}  // namespace VantrelCommon
