#pragma once

// Expert routing of mixture-of-experts routers, in float32 whatever the model's type: the k
// experts with the best selection scores (the scores plus an optional correction bias), after
// the groups of experts with the weakest group scores have been cleared to 0, weighted by their
// unbiased scores, renormalised when asked and multiplied by a routed scaling factor. The
// experts of a token come from an argument partition, in no defined order among themselves.

#include <mlx/array.h>

#include <optional>
#include <string>
#include <utility>

namespace VantrelCommon {

// How a group of experts is scored for the clearing: the sum of its two largest selection
// scores, or its largest one.
enum class GroupScore { topTwoSum, maximum };

struct GroupedRouting {
  int topK = 1;
  // The experts split into `groups` equal runs; the groups - keptGroups weakest are cleared.
  // One group clears nothing.
  int groups = 1;
  int keptGroups = 1;
  GroupScore groupScore = GroupScore::topTwoSum;
  // With more than one expert per token: the weights divided by their sum + epsilon.
  bool renormalize = false;
  float renormalizeEpsilon = 0;
  float scalingFactor = 1;

  // Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" for settings no router
  // over `experts` experts can use: no experts, k outside 1 ... experts, groups below 1 or not
  // dividing the experts, kept groups outside 1 ... groups, groups of fewer than two experts
  // scored by their two best.
  void check(int experts, const std::string& context) const;
};

// scores [..., E] (converted to float32), correctionBias [E] or none -> (expert indices
// [..., topK] uint32, weights [..., topK] float32). The settings must have passed check(E).
std::pair<mlx::core::array, mlx::core::array> routeExperts(
    const mlx::core::array& scores, const std::optional<mlx::core::array>& correctionBias,
    const GroupedRouting& routing);

}  // namespace VantrelCommon
