/*
 * Converts progress reports to and from JSON. The report itself is a plain object, while its stage
 * becomes an object whose one key names the case and whose value holds that case's numbers.
 * Encoding the stage goes through the json::Encoding specialization at the end, so its case names
 * and payload keys must stay in step with Stage::decode.
 */
#include "service/OrletLLMProgress.h"

#include <array>

#include "service/WireText.h"

namespace service {
namespace {

using Stage = OrletLLMProgress::Stage;

constexpr std::array<std::string_view, 3> kStageCases = {"loadingModel", "reading", "writing"};

}  // namespace

Stage Stage::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  const std::string key = c.singleCaseKey(kStageCases, kTypeName);
  auto payload = c.nestedContainer(key);
  if (key == "loadingModel") return loadingModel();
  if (key == "reading") {
    return reading(payload.required<std::int64_t>("processed"),
                   payload.required<std::int64_t>("total"));
  }
  // Reached for "writing" by elimination, which relies on singleCaseKey returning a name from
  // kStageCases. A case added to that list needs its own branch above.
  return writing(payload.required<std::int64_t>("tokens"));
}

void OrletLLMProgress::encode(json::Encoder& encoder) const {
  encoder.encode("id", id);
  encoder.encode("stage", stage);
}

OrletLLMProgress OrletLLMProgress::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  OrletLLMProgress progress;
  progress.id = c.required<uuid::UUID>("id");
  progress.stage = c.required<Stage>("stage");
  return progress;
}

}  // namespace service

nlohmann::ordered_json json::Encoding<service::OrletLLMProgress::Stage>::encode(
    const service::OrletLLMProgress::Stage& stage) {
  using Stage = service::OrletLLMProgress::Stage;
  json::Encoder payload;
  std::string_view name;
  if (std::holds_alternative<Stage::LoadingModel>(stage.value)) {
    name = "loadingModel";
  } else if (const auto* reading = std::get_if<Stage::Reading>(&stage.value)) {
    name = "reading";
    payload.encode("processed", reading->processed);
    payload.encode("total", reading->total);
  } else {
    name = "writing";
    payload.encode("tokens", std::get<Stage::Writing>(stage.value).tokens);
  }
  auto object = nlohmann::ordered_json::object();
  // The payload is nested under the case name: reading(3, 10) becomes
  // {"reading":{"processed":3,"total":10}}.
  object[std::string(name)] = payload.take();
  return object;
}
