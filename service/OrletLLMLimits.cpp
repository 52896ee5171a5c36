/*
 * Maps a request's limits to and from JSON, using the same four keys in both directions. Nested in
 * a request, they are read through its "limits" key.
 */
#include "service/OrletLLMLimits.h"

namespace service {

void OrletLLMLimits::encode(json::Encoder& encoder) const {
  encoder.encode("maxOutputTokens", maxOutputTokens);
  encoder.encode("maxPromptTokens", maxPromptTokens);
  encoder.encode("prefillStepSize", prefillStepSize);
  encoder.encode("memoryLimitBytes", memoryLimitBytes);
}

OrletLLMLimits OrletLLMLimits::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  OrletLLMLimits limits;
  // Only this limit is required; the other three may be left unset.
  limits.maxOutputTokens = c.required<std::int64_t>("maxOutputTokens");
  limits.maxPromptTokens = c.optional<std::int64_t>("maxPromptTokens");
  limits.prefillStepSize = c.optional<std::int64_t>("prefillStepSize");
  limits.memoryLimitBytes = c.optional<std::int64_t>("memoryLimitBytes");
  return limits;
}

}  // namespace service
