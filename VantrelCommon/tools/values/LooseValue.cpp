/*
 * Looks up entries in loose values, parses JSON text into them and describes them, with an empty
 * result for a missing entry or text that does not parse.
 */
#include "VantrelCommon/tools/values/LooseValue.h"

#include "json/Parse.h"

namespace VantrelCommon {

// The pointer leads into value, so it is good only while value lives unchanged.
const LooseValue* looseEntry(const LooseValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> looseString(const LooseValue& value, std::string_view key) {
  const auto* entry = looseEntry(value, key);
  if (entry == nullptr || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

std::optional<LooseValue> readJSONContainer(std::string_view text) {
  try {
    auto value = json::parseOrdered(text);
    // A bare scalar such as 12 parses but is refused here.
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    return value;
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::string looseDescription(const LooseValue& value) {
  if (value.is_binary()) {
    return std::to_string(value.get_binary().size()) + " bytes";
  }
  return value.dump();
}

}  // namespace VantrelCommon
