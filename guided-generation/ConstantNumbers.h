#pragma once

// The numbers of a schema's "const" and "enum" values as the grammar writes them. The grammar
// engine reads a schema's numbers as doubles and writes a constant's from them, so that
// 123456789012345678901234567890 became 1.2345678901234568e+29 and 0.1 became
// 0.10000000000000001: another number, or another text of it. Each such number goes to the engine
// as a placeholder string, and the grammar bridge puts the schema's own literal in its place.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelCommon/tools/values/LooseValue.h"

namespace GuidedGeneration {

struct ConstantNumbers {
  // The schema's text with every such number replaced by its placeholder string.
  std::string schema;
  // Each placeholder (without its quotes) and the number's literal in the schema's text.
  std::vector<std::pair<std::string, std::string>> literals;
};

// `schema` is the tree read from the strict JSON `text`. The numbers written as integers within
// 64 bits the engine writes as they are: a schema with no other constant number is kept as it is.
ConstantNumbers constantNumbersAsWritten(std::string_view text,
                                         const VantrelCommon::LooseValue& schema);

}  // namespace GuidedGeneration
