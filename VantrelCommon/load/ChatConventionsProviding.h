#pragma once

#include <optional>

#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

// What a model declares of its chat conventions; both absent unless a model overrides them.
class ChatConventionsProviding {
 public:
  virtual ~ChatConventionsProviding() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat() const { return std::nullopt; }
  virtual std::optional<ReasoningConfig> reasoningConfig() const { return std::nullopt; }
};

}  // namespace VantrelCommon
