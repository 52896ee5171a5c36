/*
 * Picks the experts for each token and the weights their outputs are mixed with. Selection and
 * weighting run on separate numbers: the optional bias and the group clearing change only the
 * selection scores, while the returned weights are gathered from the plain scores. The pick goes
 * through the fused kernel when it supports the input and otherwise through a partition and a
 * gather. The settings have to pass check first, because the partition positions are computed from
 * them without further tests.
 */
#include "VantrelCommon/kernels/GroupedRouting.h"

#include <mlx/mlx.h>

#include "VantrelCommon/kernels/FusedRouterTopK.h"
#include "VantrelCommon/load/ModelFactoryError.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

void require(bool condition, const std::string& context, const std::string& problem) {
  if (!condition) throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
}

// The last `count` entries of a along axis.
mx::array lastAlong(const mx::array& a, int count, int axis) {
  const int n = a.ndim();
  // A negative axis is turned into a real index, since it also subscripts the start shape: axis -1
  // of a 3-D array becomes 2.
  const int at = axis < 0 ? axis + n : axis;
  mx::Shape start(static_cast<std::size_t>(n), 0);
  start[at] = a.shape(at) - count;
  return mx::slice(a, start, a.shape());
}

// The selection scores with every entry of the groups - keptGroups weakest groups set to 0.
mx::array clearingWeakGroups(const mx::array& selection, const GroupedRouting& routing) {
  const int experts = selection.shape(-1);
  auto shape = selection.shape();
  shape.back() = routing.groups;
  shape.push_back(experts / routing.groups);
  auto grouped = mx::reshape(selection, shape);
  // Partitioning at size - 2 puts a group's two largest scores in its last two slots, so their sum
  // needs no full sort. With 8 experts in 2 groups the position is 4 - 2 = 2. A group of one
  // expert would give a negative position, which check rules out for this scoring.
  mx::array groupScores =
      routing.groupScore == GroupScore::maximum
          ? mx::max(grouped, -1, true)
          : mx::sum(lastAlong(mx::partition(grouped, experts / routing.groups - 2, -1), 2, -1), -1,
                    true);
  const int cleared = routing.groups - routing.keptGroups;
  // Position cleared - 1 gathers the weakest groups at the front of the axis. It is at least 0
  // because the caller comes here only when fewer groups are kept than exist.
  auto weakest = mx::stop_gradient(mx::argpartition(groupScores, cleared - 1, -2));
  auto weakShape = weakest.shape();
  weakShape[weakShape.size() - 2] = cleared;
  weakest = mx::slice(weakest, mx::Shape(weakShape.size(), 0), weakShape);
  // Each weak group has one index; it is repeated over the group's experts so that the write
  // covers them all.
  auto fillShape = weakShape;
  fillShape.back() = experts / routing.groups;
  grouped = mx::put_along_axis(grouped, mx::broadcast_to(weakest, fillShape), mx::array(0.0f), -2);
  return mx::reshape(grouped, selection.shape());
}

}  // namespace

void GroupedRouting::check(int experts, const std::string& context) const {
  require(experts >= 1, context, "the number of experts must be at least 1");
  require(topK >= 1 && topK <= experts, context,
          "num_experts_per_tok must be between 1 and the " + std::to_string(experts) +
              " experts, got " + std::to_string(topK));
  // Tested before the remainder below, which would otherwise divide by zero.
  require(groups >= 1, context, "n_group must be at least 1, got " + std::to_string(groups));
  require(experts % groups == 0, context,
          "n_group (" + std::to_string(groups) + ") must divide the " + std::to_string(experts) +
              " experts");
  require(keptGroups >= 1 && keptGroups <= groups, context,
          "topk_group must be between 1 and n_group, got " + std::to_string(keptGroups));
  require(groups == 1 || groupScore == GroupScore::maximum || experts / groups >= 2, context,
          "each of the n_group groups needs at least two experts");
}

std::pair<mx::array, mx::array> routeExperts(const mx::array& scores,
                                             const std::optional<mx::array>& correctionBias,
                                             const GroupedRouting& routing) {
  const auto values = mx::astype(scores, mx::float32);
  auto selection = correctionBias ? values + mx::astype(*correctionBias, mx::float32) : values;
  if (routing.groups > 1 && routing.keptGroups < routing.groups) {
    selection = clearingWeakGroups(selection, routing);
  }
  const int k = routing.topK;
  mx::array inds = mx::array(0u);
  mx::array weights = mx::array(0.0f);
  if (supportsFusedRouterTopK(selection, k)) {
    std::tie(inds, weights) =
        fusedRouterTopK(selection, values, k, false, FusedRouterTopKOrder::ascending);
  } else {
    // With 8 experts and k = 2 the partition position is 6, so slots 6 and 7 hold the two best.
    inds = lastAlong(mx::argpartition(selection, selection.shape(-1) - k, -1), k, -1);
    weights = mx::take_along_axis(values, inds, -1);
  }
  // With a single expert the weight keeps its raw score; dividing it by itself would turn it into
  // 1.
  if (routing.renormalize && k > 1) {
    auto sum = mx::sum(weights, -1, true);
    if (routing.renormalizeEpsilon != 0) sum = sum + mx::array(routing.renormalizeEpsilon);
    weights = weights / sum;
  }
  if (routing.scalingFactor != 1) weights = weights * mx::array(routing.scalingFactor);
  return {mx::astype(inds, mx::uint32), weights};
}

}  // namespace VantrelCommon
