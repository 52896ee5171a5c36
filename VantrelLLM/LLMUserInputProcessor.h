#pragma once

// The input processor of every text model the factory loads: messages from the message
// generator, rendered with the tools and extra values through the tokenizer's chat template;
// a tokenizer without a template gets the messages' plain text instead. Text only: images,
// videos and audio of the input are not used.

#include <memory>

#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/UserInputProcessor.h"

namespace VantrelLLM {

using namespace VantrelCommon;

class LLMUserInputProcessor : public UserInputProcessor {
 public:
  LLMUserInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                        ModelConfiguration configuration,
                        std::shared_ptr<const MessageGenerator> messageGenerator)
      : tokenizer(std::move(tokenizer)),
        configuration(std::move(configuration)),
        messageGenerator(std::move(messageGenerator)) {}

  // LMInput of the prompt's token ids [L] (int32), no mask. Rendering errors other than a
  // missing chat template pass through unchanged.
  LMInput prepare(UserInput input) const override;

  const std::shared_ptr<const Tokenizer> tokenizer;
  const ModelConfiguration configuration;
  const std::shared_ptr<const MessageGenerator> messageGenerator;
};

// The plain-text fallback: the string contents of the messages joined by two line feeds.
std::string plainTextOfMessages(const std::vector<MessageDictionary>& messages);

// Whether the plain-text fallback tells standard output that no chat template was found.
enum class PlainTextNotice { printed, silent };

// The text input processors' rendering: the messages through the tokenizer's chat template with
// the input's tools and extra values, or their plain text for a tokenizer without a template;
// an LMInput of the token ids [L] (int32), no mask. Other rendering errors pass through.
LMInput promptInput(const Tokenizer& tokenizer, const std::vector<MessageDictionary>& messages,
                    const UserInput& input, PlainTextNotice notice);

}  // namespace VantrelLLM
