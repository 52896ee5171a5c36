#pragma once

// How tool calls found in the output are recovered and validated.

#include <cstdint>

namespace VantrelCommon {

enum class ToolCallRecoveryPolicy : std::uint8_t { disabled, conservative, permissive };
enum class ToolCallValidationPolicy : std::uint8_t { strict, permissive };

struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;

  bool operator==(const ToolCallPolicy&) const = default;
};

}  // namespace VantrelCommon
