#include "VantrelLLM/paroquant/ParoQuantInputProcessor.h"

#include <mlx/mlx.h>

#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMUserInputProcessor.h"

namespace VantrelLLM {

namespace mx = mlx::core;
using VantrelCommon::TokenizerError;

VantrelCommon::LMInput ParoQuantInputProcessor::prepare(VantrelCommon::UserInput input) const {
  const auto messages = messageGenerator->generate(input);
  std::vector<std::int64_t> ids;
  try {
    ids = tokenizer->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const TokenizerError& error) {
    if (error.kind() != TokenizerError::Kind::missingChatTemplate) throw;
    ids = tokenizer->encode(plainTextOfMessages(messages));
  }
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  return VantrelCommon::LMInput(
      mx::array(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32));
}

}  // namespace VantrelLLM
