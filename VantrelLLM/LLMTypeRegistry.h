#pragma once

// The model-type registry of the text engine: each accepted "model_type" of config.json with
// the creator that decodes its configuration record, validates it and builds its model.

#include <string>
#include <utility>
#include <vector>

#include "VantrelLLM/ModelCreator.h"

namespace VantrelLLM {

struct LLMTypeRegistry {
  // Built on first use, once for the process (safe under concurrent first use); never replaced.
  static ModelTypeRegistry<LanguageModel>& shared();
};

// The stored (model_type, creator) rows in table order; rows that share a creator hold copies of
// one creator.
std::vector<std::pair<std::string, LLMModelCreator>> llmModelTypeTable();

// The registry of the table's rows; a repeated type is a broken invariant and stops the process.
std::unique_ptr<ModelTypeRegistry<LanguageModel>> makeSharedTypeRegistry();

}  // namespace VantrelLLM
