#include "VantrelCommon/generate/GenerationConfigFile.h"

#include <vector>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

namespace {

std::set<std::string> lenientStrings(const json::KeyedContainer& c, std::string_view key) {
  try {
    if (auto list = c.optional<std::vector<std::string>>(key)) return {list->begin(), list->end()};
  } catch (const json::DecodingError&) {
  }
  try {
    if (auto one = c.optional<std::string>(key)) return {*one};
  } catch (const json::DecodingError&) {
  }
  return {};
}

}  // namespace

GenerationConfigFile GenerationConfigFile::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  GenerationConfigFile r;
  r.eosTokenIds = c.optional<IntOrIntArray>("eos_token_id");
  r.stopStrings = lenientStrings(c, "stop_strings");
  r.stopStrings.merge(lenientStrings(c, "stop"));
  return r;
}

void GenerationConfigFile::encode(json::Encoder& e) const {
  e.encode("eos_token_id", eosTokenIds);
  if (!stopStrings.empty()) {
    e.encode("stop_strings", std::vector<std::string>(stopStrings.begin(), stopStrings.end()));
  }
}

}  // namespace VantrelCommon
