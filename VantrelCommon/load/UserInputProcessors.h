#pragma once

#include <memory>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/load/UserInputProcessor.h"

namespace VantrelCommon {

// Puts a message generator in front of another processor: the input's prompt becomes the
// generator's message dictionaries (after image labels that the tokenizer, when given, reads as
// special tokens are dropped); the wrapped processor's result and errors pass through.
class MessageGeneratorUserInputProcessor : public UserInputProcessor {
 public:
  MessageGeneratorUserInputProcessor(std::shared_ptr<const UserInputProcessor> processor,
                                     std::shared_ptr<const MessageGenerator> messageGenerator,
                                     std::shared_ptr<const Tokenizer> tokenizer = nullptr)
      : processor(std::move(processor)),
        messageGenerator(std::move(messageGenerator)),
        tokenizer(std::move(tokenizer)) {}

  LMInput prepare(UserInput input) const override;

  const std::shared_ptr<const UserInputProcessor> processor;
  const std::shared_ptr<const MessageGenerator> messageGenerator;
  const std::shared_ptr<const Tokenizer> tokenizer;
};

// Refuses every input with UserInputError::notImplemented.
class StandInUserInputProcessor : public UserInputProcessor {
 public:
  LMInput prepare(UserInput input) const override;
};

}  // namespace VantrelCommon
