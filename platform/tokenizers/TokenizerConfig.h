#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "jinja/Template.h"

namespace tokenizers {

// A chat template: its source and the parsed program, or the error parsing gave.
struct ChatTemplate {
  std::string source;
  std::optional<jinja::Template> parsed;
  std::exception_ptr parseError;
};

// What tokenizer_config.json, special_tokens_map.json, chat_template.jinja and
// chat_template.json of a folder say.
struct TokenizerConfig {
  std::optional<std::string> bosToken;
  std::optional<std::string> eosToken;
  std::optional<std::string> unknownToken;
  std::optional<std::string> padToken;
  std::optional<bool> addBosToken;
  std::optional<bool> addEosToken;
  bool cleanUpTokenizationSpaces = false;
  // By name; a single unnamed template is stored as "default".
  std::map<std::string, ChatTemplate> chatTemplates;

  // Missing files are fine. Broken ones throw TokenizerLoadError when `strict` and are skipped
  // otherwise.
  static TokenizerConfig read(const std::filesystem::path& folder, bool strict);
};

}  // namespace tokenizers
