// libFuzzer target for the incremental JSON scanner over model-written text: fed in chunks it
// must decide as when it reads the whole text at once and never read past the text, and it must
// not refuse a text that the JSON reader reads as one value (without a byte-order mark).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "VantrelCommon/tools/values/JSONPrefixScanner.h"
#include "json/Parse.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JSONPrefixScanner whole;
  const auto expected = whole.scan(text);
  if (expected.kind == JSONPrefixScanner::ScanResult::Kind::complete && expected.byteCount > size) {
    runtime::fatal("complete past the text");
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    JSONPrefixScanner scanner;
    auto result = JSONPrefixScanner::ScanResult::needsMore();
    for (std::size_t seen = 0;
         seen < size && result == JSONPrefixScanner::ScanResult::needsMore();) {
      seen = std::min(size, seen + chunk);
      result = scanner.scan(text.substr(0, seen));
      if (scanner.consumed > seen) runtime::fatal("scanned past the text");
    }
    if (size > 0 && result != expected) runtime::fatal("chunked scan decided otherwise");
  }
  // The reader skips a leading byte-order mark; the scanner reads bytes as they come.
  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  try {
    (void)json::parse(text);
    if (expected.kind == JSONPrefixScanner::ScanResult::Kind::invalid) {
      runtime::fatal("a JSON value scanned as invalid");
    }
  } catch (const json::ParseError&) {
  }
  return 0;
}
