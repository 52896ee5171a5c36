#pragma once

// The input processor of a rotation-quantized model: the input's messages rendered with its
// tools and extra values through the tokenizer's chat template. A tokenizer without a chat
// template gets the messages' plain text, without a notice; every other failure of the template
// reaches the caller, so tools and roles are never dropped silently.

#include <memory>

#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/UserInputProcessor.h"

namespace VantrelLLM {

class ParoQuantInputProcessor : public VantrelCommon::UserInputProcessor {
 public:
  ParoQuantInputProcessor(std::shared_ptr<const VantrelCommon::Tokenizer> tokenizer,
                          VantrelCommon::ModelConfiguration configuration,
                          std::shared_ptr<const VantrelCommon::MessageGenerator> messageGenerator)
      : tokenizer(std::move(tokenizer)),
        configuration(std::move(configuration)),
        messageGenerator(std::move(messageGenerator)) {}

  // LMInput of the prompt's token ids [L] (int32), no mask, no media.
  VantrelCommon::LMInput prepare(VantrelCommon::UserInput input) const override;

  const std::shared_ptr<const VantrelCommon::Tokenizer> tokenizer;
  const VantrelCommon::ModelConfiguration configuration;
  const std::shared_ptr<const VantrelCommon::MessageGenerator> messageGenerator;
};

}  // namespace VantrelLLM
