#pragma once

// The tool-call dialects that models write. Each format is named by its raw value, which is
// also its JSON coding; parsers and stream decoders are built on this enumeration elsewhere,
// detection from a tokenizer folder in ToolCallFormatDetection.h.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

enum class ToolCallFormat {
  json,
  lfm2,
  xmlFunction,
  qwen35,
  glm4,
  gemma,
  gemma4,
  kimiK2,
  minimaxM2,
  atem,
  mistral,
  llama3,
  gptOSS,
};

// Every format in declaration order.
inline constexpr std::array<ToolCallFormat, 13> allToolCallFormats = {
    ToolCallFormat::json,   ToolCallFormat::lfm2,    ToolCallFormat::xmlFunction,
    ToolCallFormat::qwen35, ToolCallFormat::glm4,    ToolCallFormat::gemma,
    ToolCallFormat::gemma4, ToolCallFormat::kimiK2,  ToolCallFormat::minimaxM2,
    ToolCallFormat::atem,   ToolCallFormat::mistral, ToolCallFormat::llama3,
    ToolCallFormat::gptOSS,
};

inline std::string_view rawValue(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json:
      return "json";
    case ToolCallFormat::lfm2:
      return "lfm2";
    case ToolCallFormat::xmlFunction:
      return "xml_function";
    case ToolCallFormat::qwen35:
      return "qwen3_5";
    case ToolCallFormat::glm4:
      return "glm4";
    case ToolCallFormat::gemma:
      return "gemma";
    case ToolCallFormat::gemma4:
      return "gemma4";
    case ToolCallFormat::kimiK2:
      return "kimi_k2";
    case ToolCallFormat::minimaxM2:
      return "minimax_m2";
    case ToolCallFormat::atem:
      return "atem";
    case ToolCallFormat::mistral:
      return "mistral";
    case ToolCallFormat::llama3:
      return "llama3";
    case ToolCallFormat::gptOSS:
      return "gpt_oss";
  }
  return "json";
}

// The format whose raw value is exactly text (case-sensitive); none for any other text.
inline std::optional<ToolCallFormat> toolCallFormat(std::string_view text) {
  for (auto format : allToolCallFormats) {
    if (rawValue(format) == text) return format;
  }
  return std::nullopt;
}

}  // namespace VantrelCommon

template <>
struct json::Encoding<VantrelCommon::ToolCallFormat> {
  static nlohmann::ordered_json encode(VantrelCommon::ToolCallFormat format) {
    return std::string(VantrelCommon::rawValue(format));
  }
};

// A string that is not one of the raw values fails with dataCorrupted.
template <>
struct json::Decoding<VantrelCommon::ToolCallFormat> {
  static VantrelCommon::ToolCallFormat decode(const json::Decoder& decoder) {
    const auto text = decoder.decodeString();
    if (const auto format = VantrelCommon::toolCallFormat(text)) return *format;
    throw decoder.dataCorruptedError("Cannot initialize ToolCallFormat from invalid String value " +
                                     text);
  }
  static std::string typeName() { return "ToolCallFormat"; }
};
