/*
 * Turns a user input into model input: the generator makes the messages, and promptInput renders
 * them with the tokenizer.
 */
#include "VantrelLLM/paroquant/ParoQuantInputProcessor.h"

#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMUserInputProcessor.h"

namespace VantrelLLM {

VantrelCommon::LMInput ParoQuantInputProcessor::prepare(VantrelCommon::UserInput input) const {
  return promptInput(*tokenizer, messageGenerator->generate(input), input, PlainTextNotice::silent);
}

}  // namespace VantrelLLM
