#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "service/OrletLLMLimits.h"
#include "uuid/UUID.h"

namespace service {

// One generation request as the client sends it.
struct OrletLLMRequest {
  uuid::UUID id;
  std::int64_t protocolVersion = 0;
  std::string modelDirectory;
  std::string systemPrompt;
  std::string userPrompt;
  std::optional<std::string> language;
  // The JSON schema document as text, not as a nested object.
  std::optional<std::string> jsonSchema;
  OrletLLMLimits limits;

  OrletLLMRequest() = default;
  // Sets protocolVersion to OrletLLMWire::protocolVersion.
  OrletLLMRequest(uuid::UUID id, std::string modelDirectory, std::string systemPrompt,
                  std::string userPrompt, std::optional<std::string> language,
                  std::optional<std::string> jsonSchema, OrletLLMLimits limits);

  static constexpr std::string_view kTypeName = "OrletLLMRequest";
  void encode(json::Encoder& encoder) const;
  static OrletLLMRequest decode(const json::Decoder& decoder);

  friend bool operator==(const OrletLLMRequest& a, const OrletLLMRequest& b);
};

}  // namespace service
