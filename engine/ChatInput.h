#pragma once

#include <string>

#include "VantrelCommon/load/ModelContext.h"

namespace engine {

// The model input of a request: a system and a user message through the model's input
// processor, with the template value "enable_thinking" false. Throws what preparing throws.
VantrelCommon::LMInput chatInput(const VantrelCommon::ModelContext& context,
                                 const std::string& systemPrompt, const std::string& userPrompt);

}  // namespace engine
