/*
 * Turns the rows of llmModelTypeTable() into the process-wide type registry, checking on the way
 * that no model type occurs twice.
 */
#include "VantrelLLM/LLMTypeRegistry.h"

#include <map>

#include "runtime/Fatal.h"

namespace VantrelLLM {

// Builds a new registry on each call; it is the static in shared() that makes one of them the
// common one.
std::unique_ptr<ModelTypeRegistry<LanguageModel>> makeSharedTypeRegistry() {
  std::map<std::string, LLMModelCreator> creators;
  for (auto& [type, creator] : llmModelTypeTable()) {
    // emplace keeps the first row and reports false for a repeat, so without this check a second
    // creator for the same type would be dropped silently.
    if (!creators.emplace(type, std::move(creator)).second) {
      runtime::fatal("the model-type table holds \"" + type + "\" twice");
    }
  }
  return std::make_unique<ModelTypeRegistry<LanguageModel>>(creators);
}

ModelTypeRegistry<LanguageModel>& LLMTypeRegistry::shared() {
  // The const applies to the pointer, not to the registry behind it, which is why a mutable
  // reference can be returned.
  static const auto registry = makeSharedTypeRegistry();
  return *registry;
}

}  // namespace VantrelLLM
