/*
 * Chooses a tool-call format from a tokenizer folder. The folder's two files are reduced to a
 * parser type and one chat template; a recognised parser type settles the matter, otherwise the
 * template is searched for marker strings and the result is weighed against the model's own
 * format. A file that cannot be read or decoded counts as absent instead of raising an error, so
 * the choice falls through to the next source.
 */
#include "VantrelCommon/tools/ToolCallFormatDetection.h"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "VantrelCommon/tools/values/Characters.h"
#include "json/Decoder.h"
#include "json/Parse.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// The largest tokenizer_config.json or chat_template.jinja read (as the tokenizer loader).
constexpr std::size_t kMaximumFileBytes = 64u << 20;

using ChatTemplate = TokenizerToolCallConfiguration::ChatTemplate;

// The two members of tokenizer_config.json that matter here, with the template still in whichever
// shape the file used.
struct ConfigurationFile {
  std::optional<ChatTemplate> chatTemplate;
  std::optional<std::string> toolParserType;
};

// Accepts a single template string or a list of objects with "name" and "template". A malformed
// entry fails the whole decode, and the caller then drops the entire configuration file, its
// parser type included.
ChatTemplate decodeChatTemplate(const json::Decoder& decoder) {
  if (decoder.node().is_string()) return {decoder.decodeString()};
  auto elements = decoder.unkeyedContainer();
  std::vector<ChatTemplate::Named> named;
  while (!elements.isAtEnd()) {
    const auto entry = elements.nestedContainer();
    named.push_back({entry.required<std::string>("name"), entry.required<std::string>("template")});
  }
  return {std::move(named)};
}

// Nothing when the file is missing or does not decode.
std::optional<ConfigurationFile> readConfigurationFile(const std::filesystem::path& path) {
  try {
    const auto document =
        json::Document::parse(json::readFile(path, kMaximumFileBytes),
                              {.allowJSON5 = true, .limits = {.maxBytes = kMaximumFileBytes}});
    const auto members = document.decoder().container();
    ConfigurationFile file;
    if (const auto chatTemplate = members.decoderIfPresent("chat_template")) {
      file.chatTemplate = decodeChatTemplate(*chatTemplate);
    }
    file.toolParserType = members.optional<std::string>("tool_parser_type");
    return file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Invalid UTF-8 is treated like an unreadable file, so the template text handed on is valid UTF-8.
std::optional<std::string> readTextFile(const std::filesystem::path& path) {
  try {
    auto text = json::readFile(path, kMaximumFileBytes);
    if (!unicode::isValidUtf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Markers that identify a format in a chat template: every marker of a group must occur, in no
// particular order, and one complete group is enough.
struct Signature {
  ToolCallFormat format;
  std::vector<std::vector<std::string_view>> markerGroups;

  bool matches(const Characters& chatTemplate) const {
    for (const auto& group : markerGroups) {
      bool all = true;
      for (const auto marker : group) {
        if (!chatTemplate.find(Characters(marker))) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  }
};

// In order of precedence.
const std::vector<Signature>& signatures() {
  // The first match wins, so specific markers must stay ahead of general ones: a template with
  // both "<tool_call>\n<function=" and "tool_call.name" gives xmlFunction because that row
  // precedes json. xmlFunction has two groups because a template may hold a real line break or the
  // two characters backslash and n.
  static const std::vector<Signature> table = {
      {ToolCallFormat::minimaxM2, {{"<minimax:tool_call>"}}},
      {ToolCallFormat::gemma4, {{"<|tool_call>", "<tool_call|>"}}},
      {ToolCallFormat::gemma, {{"<start_function_call>"}}},
      {ToolCallFormat::glm4, {{"<arg_key>"}}},
      {ToolCallFormat::lfm2, {{"<|tool_list_start|>"}}},
      {ToolCallFormat::xmlFunction, {{"<tool_call>\n<function="}, {"<tool_call>\\n<function="}}},
      {ToolCallFormat::kimiK2, {{"<|tool_calls_section_begin|>"}}},
      {ToolCallFormat::mistral, {{"[TOOL_CALLS]"}}},
      {ToolCallFormat::json, {{"<tool_call>", "tool_call.name"}}},
  };
  return table;
}

// The pointer refers to the static table, so it stays valid after the searched text is gone; null
// means that no signature matched.
const Signature* matchingSignature(std::string_view chatTemplate) {
  const Characters text(chatTemplate);
  for (const auto& signature : signatures()) {
    if (signature.matches(text)) return &signature;
  }
  return nullptr;
}

}  // namespace

// Among named templates "tool_use" beats "default" wherever they stand in the list, and the first
// entry wins among equal names. A list with neither gives nothing, which lets load fall back to
// the jinja file.
std::optional<std::string> TokenizerToolCallConfiguration::ChatTemplate::preferredTemplate() const {
  if (const auto* single = std::get_if<std::string>(&value)) return *single;
  const auto& named = std::get<std::vector<Named>>(value);
  for (const auto* wanted : {"tool_use", "default"}) {
    for (const auto& entry : named) {
      if (entry.name == wanted) return entry.templateText;
    }
  }
  return std::nullopt;
}

TokenizerToolCallConfiguration TokenizerToolCallConfiguration::load(
    const std::filesystem::path& directory) {
  const auto file = readConfigurationFile(directory / "tokenizer_config.json");
  auto jinja = readTextFile(directory / "chat_template.jinja");
  // Without a usable configuration file there is no parser type, and the jinja file is the only
  // source of a template.
  if (!file) return {std::move(jinja), std::nullopt};
  TokenizerToolCallConfiguration configuration;
  configuration.toolParserType = file->toolParserType;
  if (file->chatTemplate) configuration.chatTemplate = file->chatTemplate->preferredTemplate();
  // The jinja file only fills a gap; a template chosen from the configuration file takes
  // precedence over it.
  if (!configuration.chatTemplate) configuration.chatTemplate = std::move(jinja);
  return configuration;
}

std::optional<ToolCallFormat> toolCallFormatForToolParserType(std::string_view name) {
  static const std::array<std::pair<std::string_view, ToolCallFormat>, 15> table = {{
      {"minimax_m2", ToolCallFormat::minimaxM2},
      {"gemma4", ToolCallFormat::gemma4},
      {"function_gemma", ToolCallFormat::gemma},
      {"gemma", ToolCallFormat::gemma},
      {"glm4", ToolCallFormat::glm4},
      {"glm47", ToolCallFormat::glm4},
      {"pythonic", ToolCallFormat::lfm2},
      {"lfm2", ToolCallFormat::lfm2},
      {"qwen3_coder", ToolCallFormat::xmlFunction},
      {"qwen3_xml", ToolCallFormat::xmlFunction},
      {"xml_function", ToolCallFormat::xmlFunction},
      {"kimi_k2", ToolCallFormat::kimiK2},
      {"mistral", ToolCallFormat::mistral},
      {"json_tools", ToolCallFormat::json},
      {"json", ToolCallFormat::json},
  }};
  // The table's names are lower case, so the lookup ignores case: "GLM47" becomes "glm47" and
  // gives glm4.
  const std::string lowered = unicode::lowercased(name);
  for (const auto& [known, format] : table) {
    if (lowered == known) return format;
  }
  return std::nullopt;
}

std::optional<ToolCallFormat> inferredToolCallFormat(std::string_view chatTemplate) {
  const auto* signature = matchingSignature(chatTemplate);
  if (signature == nullptr) return std::nullopt;
  return signature->format;
}

// The parser type is tried first and overrides even the model's format: "qwen3_coder" gives
// xmlFunction for a qwen35 model. An unknown parser type is passed over and the template decides.
std::optional<ToolCallFormat> resolvedToolCallFormat(
    const std::filesystem::path& tokenizerDirectory, std::optional<ToolCallFormat> modelFormat) {
  const auto configuration = TokenizerToolCallConfiguration::load(tokenizerDirectory);
  if (configuration.toolParserType) {
    if (const auto format = toolCallFormatForToolParserType(*configuration.toolParserType)) {
      return format;
    }
  }
  if (!configuration.chatTemplate) return modelFormat;
  const auto* signature = matchingSignature(*configuration.chatTemplate);
  if (signature == nullptr) return modelFormat;
  if (!modelFormat) return signature->format;
  // No signature yields either of these formats, so a marker match could only replace them with a
  // different one.
  if (*modelFormat == ToolCallFormat::gptOSS || *modelFormat == ToolCallFormat::atem) {
    return modelFormat;
  }
  // The json and xmlFunction markers do not displace qwen35, but any other signature does: a
  // template with "<arg_key>" gives glm4 here.
  if (*modelFormat == ToolCallFormat::qwen35 &&
      (signature->format == ToolCallFormat::json ||
       signature->format == ToolCallFormat::xmlFunction)) {
    return ToolCallFormat::qwen35;
  }
  return signature->format;
}

}  // namespace VantrelCommon
