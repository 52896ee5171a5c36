#pragma once

// How tool calls found in the output are recovered and validated: the per-generation setting
// that travels with the generation parameters to the tool-call processor and the channel
// adapters. The default is recovery conservative, validation permissive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "VantrelCommon/tools/values/HashCombine.h"

namespace VantrelCommon {

// disabled: no other dialect's markers, nothing recovered at the end of generation;
// conservative: the explicit markers of the other dialects too; permissive: as conservative,
// and a declared tool name followed by the argument marker counts as a call.
enum class ToolCallRecoveryPolicy : std::uint8_t { disabled, conservative, permissive };
// strict: arguments are validated against the declared schema, violations reject the call;
// permissive: no validation (normalisation still applies).
enum class ToolCallValidationPolicy : std::uint8_t { strict, permissive };

inline constexpr std::array<ToolCallRecoveryPolicy, 3> allToolCallRecoveryPolicies = {
    ToolCallRecoveryPolicy::disabled, ToolCallRecoveryPolicy::conservative,
    ToolCallRecoveryPolicy::permissive};
inline constexpr std::array<ToolCallValidationPolicy, 2> allToolCallValidationPolicies = {
    ToolCallValidationPolicy::strict, ToolCallValidationPolicy::permissive};

constexpr std::string_view rawValue(ToolCallRecoveryPolicy policy) {
  switch (policy) {
    case ToolCallRecoveryPolicy::disabled:
      return "disabled";
    case ToolCallRecoveryPolicy::conservative:
      return "conservative";
    case ToolCallRecoveryPolicy::permissive:
      return "permissive";
  }
  return "disabled";
}

constexpr std::string_view rawValue(ToolCallValidationPolicy policy) {
  return policy == ToolCallValidationPolicy::strict ? "strict" : "permissive";
}

// The policy whose raw value is exactly text (case-sensitive).
constexpr std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view text) {
  for (auto policy : allToolCallRecoveryPolicies) {
    if (rawValue(policy) == text) return policy;
  }
  return std::nullopt;
}

constexpr std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view text) {
  for (auto policy : allToolCallValidationPolicies) {
    if (rawValue(policy) == text) return policy;
  }
  return std::nullopt;
}

struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;

  bool operator==(const ToolCallPolicy&) const = default;
};

}  // namespace VantrelCommon

template <>
struct std::hash<VantrelCommon::ToolCallPolicy> {
  std::size_t operator()(const VantrelCommon::ToolCallPolicy& policy) const {
    const std::hash<std::string_view> text;
    std::size_t seed = text(VantrelCommon::rawValue(policy.recovery));
    VantrelCommon::hashCombine(seed, text(VantrelCommon::rawValue(policy.validation)));
    return seed;
  }
};
