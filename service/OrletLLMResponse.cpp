/*
 * Serializes, reads back and compares the answers to successful requests. Every field except the
 * language is required on decoding, so a response lacking a token count or a timing is rejected
 * rather than filled with zero. Field names must match between encode and decode, since each side
 * spells them out separately.
 */
#include "service/OrletLLMResponse.h"

#include "service/WireText.h"

namespace service {

void OrletLLMResponse::encode(json::Encoder& encoder) const {
  encoder.encode("id", id);
  encoder.encode("text", text);
  encoder.encode("promptTokens", promptTokens);
  encoder.encode("outputTokens", outputTokens);
  // Durations travel as floating-point seconds; a non-finite one makes OrletLLMWire::encode throw
  // instead of producing a response.
  encoder.encode("loadSeconds", loadSeconds);
  encoder.encode("promptSeconds", promptSeconds);
  encoder.encode("generateSeconds", generateSeconds);
  encoder.encode("peakMemoryBytes", peakMemoryBytes);
  encoder.encode("language", language);
}

OrletLLMResponse OrletLLMResponse::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  OrletLLMResponse response;
  response.id = c.required<uuid::UUID>("id");
  response.text = c.required<std::string>("text");
  response.promptTokens = c.required<std::int64_t>("promptTokens");
  response.outputTokens = c.required<std::int64_t>("outputTokens");
  response.loadSeconds = c.required<double>("loadSeconds");
  response.promptSeconds = c.required<double>("promptSeconds");
  response.generateSeconds = c.required<double>("generateSeconds");
  response.peakMemoryBytes = c.required<std::int64_t>("peakMemoryBytes");
  response.language = c.optional<std::string>("language");
  return response;
}

bool operator==(const OrletLLMResponse& a, const OrletLLMResponse& b) {
  // Languages match when both are absent or both are present and canonically equal; the presence
  // checks also guard the dereferences.
  const bool sameLanguage =
      (!a.language && !b.language) ||
      (a.language && b.language && canonicallyEqual(*a.language, *b.language));
  return a.id == b.id && canonicallyEqual(a.text, b.text) && a.promptTokens == b.promptTokens &&
         a.outputTokens == b.outputTokens && a.loadSeconds == b.loadSeconds &&
         a.promptSeconds == b.promptSeconds && a.generateSeconds == b.generateSeconds &&
         a.peakMemoryBytes == b.peakMemoryBytes && sameLanguage;
}

}  // namespace service
