/*
 * Builds, serializes, reads back and compares generation requests. A request made through the full
 * constructor carries this build's protocol version, whereas a decoded one keeps the version its
 * sender wrote. The limits are delegated to their own encoder and decoder. Equality treats texts
 * by canonical equivalence and everything else by value.
 */
#include "service/OrletLLMRequest.h"

#include "service/OrletLLMWire.h"
#include "service/WireText.h"

namespace service {
namespace {

// Two absent texts are equal, and an absent text differs from a present one even if that is empty.
// Only when both are present are their contents compared.
bool equalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return canonicallyEqual(*a, *b);
}

}  // namespace

// The texts are taken by value and moved into the members, so a caller that passes temporaries
// avoids copying long prompts.
OrletLLMRequest::OrletLLMRequest(uuid::UUID id, std::string modelDirectory,
                                 std::string systemPrompt, std::string userPrompt,
                                 std::optional<std::string> language,
                                 std::optional<std::string> jsonSchema, OrletLLMLimits limits)
    : id(id),
      protocolVersion(OrletLLMWire::protocolVersion),
      modelDirectory(std::move(modelDirectory)),
      systemPrompt(std::move(systemPrompt)),
      userPrompt(std::move(userPrompt)),
      language(std::move(language)),
      jsonSchema(std::move(jsonSchema)),
      limits(limits) {}

void OrletLLMRequest::encode(json::Encoder& encoder) const {
  encoder.encode("id", id);
  encoder.encode("protocolVersion", protocolVersion);
  encoder.encode("modelDirectory", modelDirectory);
  encoder.encode("systemPrompt", systemPrompt);
  encoder.encode("userPrompt", userPrompt);
  encoder.encode("language", language);
  encoder.encode("jsonSchema", jsonSchema);
  encoder.encode("limits", limits);
}

OrletLLMRequest OrletLLMRequest::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  OrletLLMRequest request;
  request.id = c.required<uuid::UUID>("id");
  // Stored as received and not compared here, so the receiver can still see which version the
  // client speaks.
  request.protocolVersion = c.required<std::int64_t>("protocolVersion");
  request.modelDirectory = c.required<std::string>("modelDirectory");
  request.systemPrompt = c.required<std::string>("systemPrompt");
  request.userPrompt = c.required<std::string>("userPrompt");
  request.language = c.optional<std::string>("language");
  request.jsonSchema = c.optional<std::string>("jsonSchema");
  request.limits = c.required<OrletLLMLimits>("limits");
  return request;
}

// The id takes part, so two requests with identical prompts but different ids are unequal.
bool operator==(const OrletLLMRequest& a, const OrletLLMRequest& b) {
  return a.id == b.id && a.protocolVersion == b.protocolVersion &&
         canonicallyEqual(a.modelDirectory, b.modelDirectory) &&
         canonicallyEqual(a.systemPrompt, b.systemPrompt) &&
         canonicallyEqual(a.userPrompt, b.userPrompt) && equalText(a.language, b.language) &&
         equalText(a.jsonSchema, b.jsonSchema) && a.limits == b.limits;
}

}  // namespace service
