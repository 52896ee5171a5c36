// libFuzzer target for the JSON and JSON5 readers and the writer: every input is read as
// strict JSON and as JSON5 (also in document order). A document that reads must survive a
// round trip: written compactly and read again, it is the same value. The readers may refuse
// an input with ParseError and the writer a non-finite number with EncodingError; anything
// else (a crash, a sanitizer report, a different value) is a fault.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/Parse.h"
#include "json/Writer.h"

namespace {

// NaN equals nothing, not even itself, so a value holding one cannot be compared.
bool holdsNaN(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isnan(value.get<double>());
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (holdsNaN(element)) return true;
  }
  return false;
}

void roundTrip(const nlohmann::json& value) {
  std::string text;
  try {
    text = json::write(value);
  } catch (const json::EncodingError&) {
    return;  // a non-finite number (JSON5 only)
  }
  if (json::parse(text) != value) {
    std::fprintf(stderr, "round trip changed the value: %s\n", text.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool json5 : {false, true}) {
    const json::ParseOptions options{.allowJSON5 = json5};
    try {
      const auto value = json::parse(text, options);
      if (!holdsNaN(value)) roundTrip(value);
      const auto ordered = json::parseOrdered(text, options);
      if (nlohmann::json(ordered) != value && !holdsNaN(value)) {
        std::fprintf(stderr, "the ordered reader read another value\n");
        std::abort();
      }
    } catch (const json::ParseError&) {
    }
  }
  return 0;
}
