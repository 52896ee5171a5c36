/*
 * Converts a request's prompt to message dictionaries before a wrapped processor sees it, or
 * refuses the request outright.
 */
#include "VantrelCommon/load/UserInputProcessors.h"

#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/load/UserInputError.h"

namespace VantrelCommon {

LMInput MessageGeneratorUserInputProcessor::prepare(UserInput input) const {
  if (tokenizer) input = input.removingSpecialTokenLabels(*tokenizer);
  auto messages = messageGenerator->generate(input);
  // A dictionary prompt leaves the media lists untouched, so media gathered from a chat still
  // reach the wrapped processor.
  input.setPrompt(UserInput::Prompt::messages(std::move(messages)));
  return processor->prepare(std::move(input));
}

LMInput StandInUserInputProcessor::prepare(UserInput) const {
  throw UserInputError::notImplemented();
}

}  // namespace VantrelCommon
