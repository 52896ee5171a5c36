/*
 * Converts the client's limits by checking each given value before narrowing it, so the first bad
 * one throws and no partly filled result gets out.
 */
#include "engine/RequestLimits.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "service/OrletLLMFailure.h"

namespace engine {
namespace {

std::int64_t positive(std::string_view name, std::int64_t value) {
  if (value < 1) {
    throw service::OrletLLMFailure::engine("invalid limits: " + std::string(name) +
                                           " must be at least 1, got " + std::to_string(value));
  }
  return value;
}

// Caps only the upper end: 3000000000 becomes 2147483647, which a bare cast would not keep
// positive. Callers pass values that positive() has already checked.
int cappedToInt(std::int64_t value) {
  return static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

RequestLimits RequestLimits::validated(const service::OrletLLMLimits& limits) {
  RequestLimits out;
  out.maxOutputTokens = cappedToInt(positive("maxOutputTokens", limits.maxOutputTokens));
  if (limits.maxPromptTokens)
    out.maxPromptTokens = positive("maxPromptTokens", *limits.maxPromptTokens);
  if (limits.prefillStepSize) {
    out.prefillStepSize = cappedToInt(positive("prefillStepSize", *limits.prefillStepSize));
  }
  if (limits.memoryLimitBytes) {
    // The check must precede the cast, since -1 as an unsigned size would become the largest one.
    out.memoryLimitBytes =
        static_cast<std::size_t>(positive("memoryLimitBytes", *limits.memoryLimitBytes));
  }
  return out;
}

}  // namespace engine
