#pragma once

// Fuzz-target helper: the tiny Llama that tiny-lora-llama's adapters were trained for, and a
// forward pass through it.

#include <memory>

#include "VantrelCommon/model/LanguageModel.h"

namespace fuzz_support {

// A fresh model with the folder's weights loaded, in evaluation mode.
std::shared_ptr<VantrelCommon::LanguageModel> tinyLoRALlama();

// Evaluates the logits of a five-token prompt.
void forwardPrompt(VantrelCommon::LanguageModel& model);

}  // namespace fuzz_support
