#pragma once

// Which parser reads each tool-call format, and with which tags: the one place that knows it.
// The tool-call processor and the plain-text recovery scanner obtain their parsers here.

#include <memory>

#include "VantrelCommon/tools/ToolCallFormat.h"
#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

// A fresh parser for the format. Parsers are immutable, so the value may be shared.
std::shared_ptr<const ToolCallParser> createParser(ToolCallFormat format);

}  // namespace VantrelCommon
