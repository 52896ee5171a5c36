#pragma once

// Reading the component descriptions of tokenizer.json: typed fields with defaults, and the
// {"String": ...} / {"Regex": ...} pattern form. Wrong types throw TokenizerLoadError.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tokenizers/Regex.h"
#include "tokenizers/Vocab.h"

namespace tokenizers::config {

std::string typeOf(const nlohmann::json& component, std::string_view what);
bool boolOr(const nlohmann::json& object, const char* key, bool fallback);
std::string stringOr(const nlohmann::json& object, const char* key, std::string fallback);
std::size_t sizeOr(const nlohmann::json& object, const char* key, std::size_t fallback);
// A required member; throws naming `what` and the key.
const nlohmann::json& require(const nlohmann::json& object, const char* key, std::string_view what);
// {"String": s} matches s literally, {"Regex": r} matches r.
Regex pattern(const nlohmann::json& pattern, std::string_view what);
// A token id: an integer in [0, Vocab::kMaxId]; `what` names it in errors.
TokenId tokenId(const nlohmann::json& value, std::string_view what);
// Single-character settings ("replacement" of Metaspace, "content" of Strip).
char32_t singleScalar(const std::string& text, std::string_view what);

}  // namespace tokenizers::config
