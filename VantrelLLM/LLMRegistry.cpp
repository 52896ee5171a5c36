/*
 * Expands the header's table twice: into one function per row, each holding a static configuration
 * made by entry(), and into the list from which the shared registry is built. The first call of
 * shared() runs allConfigurations(), which calls each of those functions and so builds the entries
 * not yet asked for. Calling a single entry's function builds that entry alone.
 */
#include "VantrelLLM/LLMRegistry.h"

#include <memory>
#include <optional>
#include <string>

#include "VantrelLLM/models/Gemma3Text.h"

namespace VantrelLLM {

namespace {

ModelConfiguration entry(std::string id, std::string prompt, std::string eos,
                         std::optional<ToolCallFormat> toolCallFormat) {
  ModelSettings settings;
  settings.defaultPrompt = std::move(prompt);
  // An empty string in the table means no extra token; storing it would add an empty end token. A
  // row with "<|eot_id|>" gets exactly that one token.
  if (!eos.empty()) settings.extraEOSTokens = {std::move(eos)};
  settings.toolCallFormat = toolCallFormat;
  // The translation models take their language codes through structured user messages.
  if (id.find("/translategemma-") != std::string::npos)
    settings.messageGenerator = std::make_shared<TranslateGemma3MessageGenerator>();
  // The id is moved only here, after the search above has read it. That search includes the slash,
  // so it matches "mlx-community/translategemma-4b-it-4bit" because the model name begins right
  // after the owner.
  return ModelConfiguration::fromId(std::move(id), "main", std::move(settings));
}

}  // namespace

// Turns the table's TOOL(glm4) into ToolCallFormat::glm4, while NO_TOOL becomes an empty optional;
// both convert to the last parameter of entry().
#define VANTREL_LLM_REGISTRY_TOOL(format) ToolCallFormat::format
#define VANTREL_LLM_REGISTRY_NO_TOOL std::nullopt
// The function-local static is built on the first call, safely under concurrent calls, and avoids
// any dependence on the initialization order of globals. Returning by value gives callers a copy
// to change without touching the stored entry.
#define VANTREL_LLM_REGISTRY_DEFINE(name, id, prompt, eos, tool)                  \
  ModelConfiguration LLMRegistry::name() {                                        \
    static const ModelConfiguration configuration = entry(id, prompt, eos, tool); \
    return configuration;                                                         \
  }
VANTREL_LLM_REGISTRY_ENTRIES(VANTREL_LLM_REGISTRY_DEFINE, VANTREL_LLM_REGISTRY_TOOL,
                             VANTREL_LLM_REGISTRY_NO_TOOL)
#undef VANTREL_LLM_REGISTRY_DEFINE

std::vector<ModelConfiguration> LLMRegistry::allConfigurations() {
// Each row contributes a call followed by a comma; the one left after the last row is allowed in a
// braced list.
#define VANTREL_LLM_REGISTRY_LIST(name, id, prompt, eos, tool) name(),
  return {VANTREL_LLM_REGISTRY_ENTRIES(VANTREL_LLM_REGISTRY_LIST, VANTREL_LLM_REGISTRY_TOOL,
                                       VANTREL_LLM_REGISTRY_NO_TOOL)};
#undef VANTREL_LLM_REGISTRY_LIST
}

LLMRegistry& LLMRegistry::shared() {
  // Uses the constructor inherited from AbstractModelRegistry and keeps its own list of
  // configurations, apart from the per-entry statics.
  static LLMRegistry registry(allConfigurations());
  return registry;
}

}  // namespace VantrelLLM
