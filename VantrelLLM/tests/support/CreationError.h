#pragma once

// The error text of building a model from a configuration through the model-type registry.

#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/DecodingError.h"

namespace llmtest {

// "" when the model is built; else "decoding: " with the decoding error's detail, or the model
// factory's error.
inline std::string creationError(const std::string& type, const std::string& text) {
  try {
    VantrelLLM::LLMTypeRegistry::shared().createModel(text, type);
  } catch (const json::DecodingError& e) {
    return std::string("decoding: ") + e.debugDescription();
  } catch (const VantrelCommon::ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

}  // namespace llmtest
