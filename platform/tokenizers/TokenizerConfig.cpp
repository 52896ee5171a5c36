/*
 * Gathers a tokenizer folder's special tokens, flags and chat templates from up to four optional
 * files into one TokenizerConfig. The order of the reads is the order of precedence:
 * tokenizer_config.json comes first, then special_tokens_map.json, chat_template.json and
 * chat_template.jinja, and later files overwrite what earlier ones set. The JSON files pass
 * through one reader that decides between throwing and skipping by `strict`. A chat template that
 * does not parse is no load error in either mode; its exception is stored beside its source.
 */
#include "tokenizers/TokenizerConfig.h"

#include <nlohmann/json.hpp>

#include "json/Parse.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

// 64 MiB, applied to each file separately.
constexpr std::size_t kMaxConfigBytes = 64u << 20;

// Returns nullopt for a missing file in both modes, since the error_code overload reports failure
// as false instead of throwing. When `strict` is off, nullopt also stands for a file that fails to
// parse or whose top level is not an object, so callers cannot tell these cases apart.
std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path, bool strict) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  nlohmann::json value;
  try {
    value = json::parseJson5(json::readFile(path, kMaxConfigBytes), {.maxBytes = kMaxConfigBytes});
  } catch (const std::exception& e) {
    if (!strict) return std::nullopt;
    throw TokenizerLoadError(path.filename().string() + " cannot be read: " + e.what());
  }
  if (!value.is_object()) {
    if (!strict) return std::nullopt;
    throw TokenizerLoadError(path.filename().string() + " is not an object");
  }
  return value;
}

// A special token is given as its text, as {"content": text, ...}, or as null.
std::optional<std::string> tokenText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (auto it = value.find("content"); it != value.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// A key that is absent leaves its field as it was, but a key that is present always assigns, so
// null or a wrongly shaped value clears the field. With bos_token "<s>" in the first object read
// and null in the second, the result is no bos token.
void readSpecialTokens(const nlohmann::json& object, TokenizerConfig& config) {
  if (!object.is_object()) return;
  const std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"bos_token", &config.bosToken},
      {"eos_token", &config.eosToken},
      {"unk_token", &config.unknownToken},
      {"pad_token", &config.padToken},
  };
  for (const auto& [key, target] : fields) {
    if (auto it = object.find(key); it != object.end()) *target = tokenText(*it);
  }
}

// Keeps a syntax error as an exception_ptr with `parsed` left empty, so a folder with a bad
// template still loads and can encode text. Exceptions other than jinja::TemplateError pass
// through.
ChatTemplate parseTemplate(std::string source) {
  ChatTemplate t;
  t.source = std::move(source);
  try {
    t.parsed = jinja::Template::parse(t.source);
  } catch (const jinja::TemplateError&) {
    t.parseError = std::current_exception();
  }
  return t;
}

// A template as text, or as a list of {"name": ..., "template": ...}.
std::map<std::string, ChatTemplate> readTemplates(const nlohmann::json& value,
                                                  const std::string& file, bool strict) {
  std::map<std::string, ChatTemplate> templates;
  if (value.is_string()) {
    templates.emplace("default", parseTemplate(value.get<std::string>()));
  } else if (value.is_array()) {
    for (const auto& entry : value) {
      // For an entry that is no object both iterators are only placeholders; the is_object test
      // comes first in the condition below so that they are never dereferenced.
      auto name = entry.is_object() ? entry.find("name") : entry.end();
      auto source = entry.is_object() ? entry.find("template") : entry.end();
      if (!entry.is_object() || name == entry.end() || !name->is_string() ||
          source == entry.end() || !source->is_string()) {
        if (strict) {
          throw TokenizerLoadError(file + ": a chat template entry lacks \"name\" or \"template\"");
        }
        continue;
      }
      // Of two entries with the same name, the later one wins.
      templates.insert_or_assign(name->get<std::string>(),
                                 parseTemplate(source->get<std::string>()));
    }
  } else if (!value.is_null() && strict) {
    throw TokenizerLoadError(file + ": chat_template is neither text nor a list");
  }
  return templates;
}

}  // namespace

TokenizerConfig TokenizerConfig::read(const std::filesystem::path& folder, bool strict) {
  TokenizerConfig config;
  if (auto c = readJsonFile(folder / "tokenizer_config.json", strict); c && c->is_object()) {
    readSpecialTokens(*c, config);
    // A flag of another type than boolean is ignored even when `strict`, which leaves the field
    // unset or at its default.
    if (auto it = c->find("add_bos_token"); it != c->end() && it->is_boolean()) {
      config.addBosToken = it->get<bool>();
    }
    if (auto it = c->find("add_eos_token"); it != c->end() && it->is_boolean()) {
      config.addEosToken = it->get<bool>();
    }
    if (auto it = c->find("clean_up_tokenization_spaces"); it != c->end() && it->is_boolean()) {
      config.cleanUpTokenizationSpaces = it->get<bool>();
    }
    if (auto it = c->find("chat_template"); it != c->end()) {
      config.chatTemplates = readTemplates(*it, "tokenizer_config.json", strict);
    }
  }
  // The special-tokens map overrides the configuration's tokens.
  if (auto map = readJsonFile(folder / "special_tokens_map.json", strict)) {
    readSpecialTokens(*map, config);
  }
  // Separate template files override the configuration's template.
  if (auto t = readJsonFile(folder / "chat_template.json", strict); t && t->is_object()) {
    if (auto it = t->find("chat_template"); it != t->end()) {
      auto templates = readTemplates(*it, "chat_template.json", strict);
      // Replaces the whole map, so named templates from tokenizer_config.json are dropped too. A
      // null or empty chat_template yields no templates and leaves the earlier ones in place.
      if (!templates.empty()) config.chatTemplates = std::move(templates);
    }
  }
  const auto jinjaFile = folder / "chat_template.jinja";
  std::error_code ec;
  if (std::filesystem::is_regular_file(jinjaFile, ec)) {
    try {
      // Replaces only "default"; other named templates, such as "tool_use", stay. The file is read
      // before the map is touched, so a failed read in lenient mode keeps the earlier default.
      config.chatTemplates.insert_or_assign(
          "default", parseTemplate(json::readFile(jinjaFile, kMaxConfigBytes)));
    } catch (const std::exception& e) {
      if (strict) {
        throw TokenizerLoadError("chat_template.jinja cannot be read: " + std::string(e.what()));
      }
    }
  }
  return config;
}

}  // namespace tokenizers
