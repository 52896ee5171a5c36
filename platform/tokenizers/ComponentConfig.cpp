/*
 * Reads typed fields out of JSON component descriptions and turns malformed input into load
 * errors. The optional readers share one rule: a missing or null field gives the fallback, while a
 * present field of the wrong type throws instead of being ignored.
 */
#include "tokenizers/ComponentConfig.h"

#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers::config {

std::string typeOf(const nlohmann::json& component, std::string_view what) {
  if (!component.is_object()) throw TokenizerLoadError(std::string(what) + " is not an object");
  auto it = component.find("type");
  if (it == component.end() || !it->is_string()) {
    throw TokenizerLoadError(std::string(what) + " has no \"type\"");
  }
  return it->get<std::string>();
}

const nlohmann::json& require(const nlohmann::json& object, const char* key,
                              std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    throw TokenizerLoadError(std::string(what) + " lacks \"" + key + "\"");
  }
  // The reference points into the caller's JSON, which must outlive its use.
  return *it;
}

bool boolOr(const nlohmann::json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw TokenizerLoadError(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

std::string stringOr(const nlohmann::json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw TokenizerLoadError(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

std::size_t sizeOr(const nlohmann::json& object, const char* key, std::size_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  // Refuses negative numbers and also floating-point ones, so 3.0 is an error.
  if (!it->is_number_unsigned()) {
    throw TokenizerLoadError(std::string("\"") + key + "\" is not a non-negative integer");
  }
  return it->get<std::size_t>();
}

Regex pattern(const nlohmann::json& pattern, std::string_view what) {
  if (pattern.is_object()) {
    // "String" is tried first and wins if both keys hold strings.
    if (auto it = pattern.find("String"); it != pattern.end() && it->is_string()) {
      return Regex::literal(it->get<std::string>());
    }
    if (auto it = pattern.find("Regex"); it != pattern.end() && it->is_string()) {
      return Regex(it->get<std::string>());
    }
  }
  throw TokenizerLoadError(std::string(what) + " has no String or Regex pattern");
}

TokenId tokenId(const nlohmann::json& value, std::string_view what) {
  if (!value.is_number_integer())
    throw TokenizerLoadError(std::string(what) + " is not an integer");
  // Read at 64 bits and checked before narrowing, so an oversized id is refused rather than cut
  // down to another token's id.
  const auto id = value.get<std::int64_t>();
  if (id < 0 || id > Vocab::kMaxId) {
    throw TokenizerLoadError("Token id " + std::to_string(id) + " is out of range");
  }
  return static_cast<TokenId>(id);
}

char32_t singleScalar(const std::string& s, std::string_view what) {
  std::size_t at = 0;
  if (s.empty()) throw TokenizerLoadError(std::string(what) + " is empty");
  char32_t c = text::next(s, at);
  // next moves at past one character, so leftover bytes mean a longer string. A letter followed by
  // a separate combining accent is refused too.
  if (at != s.size()) throw TokenizerLoadError(std::string(what) + " is not one character");
  return c;
}

}  // namespace tokenizers::config
