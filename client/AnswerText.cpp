/*
 * Unwraps an answer that is a single JSON string; text that does not parse falls through and is
 * returned unchanged.
 */
#include "client/AnswerText.h"

#include <nlohmann/json.hpp>

#include "json/Parse.h"

namespace client {

std::string answerText(const std::string& text, bool underSchema) {
  if (!underSchema) return text;
  try {
    const auto document = json::parse(text);
    if (document.is_string()) return document.get<std::string>();
  } catch (const json::ParseError&) {
  }
  return text;
}

}  // namespace client
