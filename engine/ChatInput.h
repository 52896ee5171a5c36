#pragma once

#include <string>

#include "VantrelCommon/load/ModelContext.h"

namespace engine {

// The model input of a request: a system message (none when the system prompt is empty) and a
// user message through the model's input processor, with the template value "enable_thinking"
// false. Throws what preparing throws, and modelUnreadable when the tokenizer gave an id beyond the
// model's token table (a folder whose tokenizer has more ids than the model's vocabulary) or when
// the messages give no token at all (an empty chat template); an engine failure when there is
// no token because both prompts are empty.
VantrelCommon::LMInput chatInput(const VantrelCommon::ModelContext& context,
                                 const std::string& systemPrompt, const std::string& userPrompt);

}  // namespace engine
