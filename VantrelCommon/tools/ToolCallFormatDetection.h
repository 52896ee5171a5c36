#pragma once

// Which tool-call format a model writes, told from its tokenizer folder when neither the model
// configuration nor the chat-conventions registry names one: the "tool_parser_type" of
// tokenizer_config.json, failing that the marks that the chat template renders. Never fails:
// missing or unreadable files are only less evidence.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

struct TokenizerToolCallConfiguration {
  // "chat_template" of tokenizer_config.json: one template, or a list of named ones.
  struct ChatTemplate {
    struct Named {
      std::string name;
      std::string templateText;  // JSON key "template"
    };
    std::variant<std::string, std::vector<Named>> value;

    // A single template as it is; from a list the first named "tool_use", else the first named
    // "default"; nothing otherwise.
    std::optional<std::string> preferredTemplate() const;
  };

  std::optional<std::string> chatTemplate;
  std::optional<std::string> toolParserType;

  // Reads tokenizer_config.json and chat_template.jinja of the folder. A template inside the
  // configuration wins over chat_template.jinja; a configuration that does not decode counts as
  // absent as a whole.
  static TokenizerToolCallConfiguration load(const std::filesystem::path& directory);
};

// The format named by a tool-parser name (lower-cased first), or nothing for unknown names.
std::optional<ToolCallFormat> toolCallFormatForToolParserType(std::string_view name);

// The format of the first signature that the template matches, or nothing.
std::optional<ToolCallFormat> inferredToolCallFormat(std::string_view chatTemplate);

// The format for a tokenizer folder given the one the model's own class declares: a known
// tool-parser name wins; then the template's signature, combined with the model's format (the
// Harmony and Onyx formats stay, qwen35 stays over json and xmlFunction signatures, any other
// signature overrides it); without a match, the model's format.
std::optional<ToolCallFormat> resolvedToolCallFormat(
    const std::filesystem::path& tokenizerDirectory, std::optional<ToolCallFormat> modelFormat);

}  // namespace VantrelCommon
