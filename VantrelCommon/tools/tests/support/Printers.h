#pragma once

// Readable gtest output for the tool-call model's values.

#include <ostream>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/values/JSONValue.h"

namespace VantrelCommon {

void PrintTo(const JSONValue& value, std::ostream* out);
void PrintTo(const ToolCall& call, std::ostream* out);

}  // namespace VantrelCommon
