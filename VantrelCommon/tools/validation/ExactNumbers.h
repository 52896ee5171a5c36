#pragma once

// The exact values of the integers that a JSON text writes but its parsed tree holds only as
// doubles: literals beyond 64 bits, which the reader keeps as the nearest double (or an infinity),
// and, in a JSONValue, unsigned ones beyond the Int64 range. JSON Schema counts them as integers
// and compares them exactly; the schema validator does so when it is given them, by the node
// that holds them (the tree must outlive the table and stay unchanged).

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "VantrelCommon/tools/values/Decimal.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

using ExactTreeNumbers = std::unordered_map<const LooseValue*, Decimal>;
using ExactValueNumbers = std::unordered_map<const JSONValue*, Decimal>;

// Where the literal of each number of `tree` stands in the strict JSON `text` it was read from
// (for a member key written twice, in its last value).
struct LiteralSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::unordered_map<const LooseValue*, LiteralSpan> numberLiterals(std::string_view text,
                                                                  const LooseValue& tree);

// The integer literals of `text` that `tree`, read from it, holds as doubles.
ExactTreeNumbers exactIntegerLiterals(std::string_view text, const LooseValue& tree);

// The numbers of `value`, made from `tree` by JSONValue::from, that it holds as doubles while
// their exact value is known: from `exact`, or an unsigned integer of the tree.
ExactValueNumbers exactValueNumbers(const LooseValue& tree, const JSONValue& value,
                                    const ExactTreeNumbers& exact);

// What the schema validator is given of both: of the checked value and of its schema.
struct ExactNumbers {
  const ExactValueNumbers* value = nullptr;
  const ExactTreeNumbers* schema = nullptr;
};

}  // namespace VantrelCommon
