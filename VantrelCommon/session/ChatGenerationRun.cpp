/*
 * Starts one token-collecting generation: a decoder is made from the model configuration, the
 * inputs are bundled for the generation task, and the caller gets the event stream, the task and
 * the shared token list that value() copies out.
 */
#include "VantrelCommon/session/ChatGenerationRun.h"

#include "VantrelCommon/generate/Evaluate.h"

namespace VantrelCommon {

std::vector<std::int64_t> ChatGenerationRun::value() const {
  // The list is shared with the running task, so it is read only once the task has ended.
  task.wait();
  return *generatedTokens;
}

ChatGenerationRun makeGenerationRun(std::int64_t promptTokenCount,
                                    const ModelConfiguration& modelConfiguration,
                                    std::shared_ptr<const Tokenizer> tokenizer,
                                    std::unique_ptr<TokenIteratorProtocol> iterator,
                                    GenerationArrayStream arrayStream,
                                    const std::optional<ToolDefinitions>& tools,
                                    ToolCallPolicy toolCallPolicy) {
  // Built first, while tokenizer is still set: the next statement moves it away.
  auto decoder = makeGenerationDecoder(modelConfiguration, tokenizer, tools, toolCallPolicy);
  PreparedGeneration generation{.iterator = std::move(iterator),
                                .configuration = modelConfiguration,
                                .tokenizer = std::move(tokenizer),
                                .promptTokenCount = promptTokenCount,
                                .wiredMemoryTicket = nullptr,
                                .arrayStream = std::move(arrayStream)};
  auto started = startTokenCollectingGeneration(std::move(generation), std::move(decoder));
  return {std::move(started.stream), std::move(started.task), std::move(started.generatedTokens)};
}

}  // namespace VantrelCommon
