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

}  // namespace VantrelLLM
