#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "uuid/UUID.h"

namespace service {

// The answer to a request that succeeded.
struct OrletLLMResponse {
  uuid::UUID id;
  std::string text;
  std::int64_t promptTokens = 0;
  std::int64_t outputTokens = 0;
  double loadSeconds = 0;
  double promptSeconds = 0;
  double generateSeconds = 0;
  std::int64_t peakMemoryBytes = 0;
  std::optional<std::string> language;

  static constexpr std::string_view kTypeName = "OrletLLMResponse";
  void encode(json::Encoder& encoder) const;
  static OrletLLMResponse decode(const json::Decoder& decoder);

  // Floating-point fields compare numerically, so a NaN equals nothing.
  friend bool operator==(const OrletLLMResponse& a, const OrletLLMResponse& b);
};

}  // namespace service
