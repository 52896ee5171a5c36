/*
 * Holds the numeric bounds that travel inside a request, with the pair of functions that write and
 * read them as JSON.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace service {

// The limits of one request, nested in OrletLLMRequest.
struct OrletLLMLimits {
  std::int64_t maxOutputTokens = 0;
  // An empty optional means no value was given, which equality keeps apart from zero: unset and 0
  // compare unequal.
  std::optional<std::int64_t> maxPromptTokens;
  std::optional<std::int64_t> prefillStepSize;
  std::optional<std::int64_t> memoryLimitBytes;

  static constexpr std::string_view kTypeName = "OrletLLMLimits";
  void encode(json::Encoder& encoder) const;
  static OrletLLMLimits decode(const json::Decoder& decoder);

  friend bool operator==(const OrletLLMLimits&, const OrletLLMLimits&) = default;
};

}  // namespace service
