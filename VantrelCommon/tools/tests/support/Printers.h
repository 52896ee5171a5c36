#pragma once

// Readable gtest output for the tool-call model's values.

#include <ostream>

#include "VantrelCommon/tools/JSONValue.h"
#include "VantrelCommon/tools/ToolCall.h"

namespace VantrelCommon {

void PrintTo(const JSONValue& value, std::ostream* out);
void PrintTo(const ToolCall& call, std::ostream* out);

}  // namespace VantrelCommon
