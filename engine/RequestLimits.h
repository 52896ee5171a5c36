#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "service/OrletLLMLimits.h"

namespace engine {

// A request's limits, checked and in the units the engine counts in.
struct RequestLimits {
  int maxOutputTokens = 0;
  std::optional<std::int64_t> maxPromptTokens;
  // Absent: the engine's default step.
  std::optional<int> prefillStepSize;
  std::optional<std::size_t> memoryLimitBytes;

  // Every limit that is given must be at least 1: a memory limit of 0 or below would starve the
  // process or wrap around to no limit at all, a token limit of 0 or below could never be met.
  // Token counts beyond what the engine counts in are capped there (no generation gets that
  // far). Throws OrletLLMFailure::engine naming the limit.
  static RequestLimits validated(const service::OrletLLMLimits& limits);
};

}  // namespace engine
