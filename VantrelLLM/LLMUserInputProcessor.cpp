/*
 * Turns a conversation into token ids for a text model. The message generator's output goes to
 * promptInput, which tries the chat template first and encodes joined plain text only when the
 * tokenizer reports that it has none. Either way the ids end up in one flat array.
 */
#include "VantrelLLM/LLMUserInputProcessor.h"

#include <mlx/mlx.h>

#include <iostream>

#include "VantrelCommon/load/UserInput.h"

namespace VantrelLLM {

std::string plainTextOfMessages(const std::vector<MessageDictionary>& messages) {
  std::string text;
  bool first = true;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    // The flag, not an empty text, decides on the separator: contents "" and "a" give two line
    // feeds followed by "a", while skipped messages add none.
    if (!first) text += "\n\n";
    text += content->get<std::string>();
    first = false;
  }
  return text;
}

LMInput promptInput(const Tokenizer& tokenizer, const std::vector<MessageDictionary>& messages,
                    const UserInput& input, PlainTextNotice notice) {
  std::vector<std::int64_t> ids;
  try {
    ids = tokenizer.applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const TokenizerError& error) {
    if (error.kind() != TokenizerError::Kind::missingChatTemplate) throw;
    if (notice == PlainTextNotice::printed) {
      std::cout << "No chat template was included or provided, so converting messages to simple "
                   "text format. This is not optimal for model performance, so applications "
                   "should provide a chat template if none is included with the model."
                << std::endl;
    }
    ids = tokenizer.encode(plainTextOfMessages(messages));
  }
  // The tokenizer yields 64-bit ids; the array is built from 32-bit ones and copies them, so
  // narrow may die on return.
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  return LMInput(mx::array(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32));
}

LMInput LLMUserInputProcessor::prepare(UserInput input) const {
  return promptInput(*tokenizer, messageGenerator->generate(input), input,
                     PlainTextNotice::printed);
}

}  // namespace VantrelLLM
