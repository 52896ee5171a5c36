/*
 * Picks the k best experts per row, by the fused kernel or by a partition, and derives their
 * weights from a softmax taken before or after the choice.
 */
#include "VantrelCommon/kernels/SoftmaxRouterTopK.h"

#include <mlx/mlx.h>

#include "VantrelCommon/kernels/FusedRouterTopK.h"

namespace VantrelCommon {

namespace mx = mlx::core;

std::pair<mx::array, mx::array> softmaxRouterTopK(const mx::array& logits, int k,
                                                  const SoftmaxRouting& routing) {
  const bool overAll = routing.softmax == RouterSoftmax::overAll;
  const auto scores = overAll ? mx::softmax(logits, -1, true) : logits;
  const auto& selection = overAll && routing.selectOnProbabilities ? scores : logits;
  if (routing.fusedRoute && supportsFusedRouterTopK(selection, k)) {
    auto [indices, values] = fusedRouterTopK(selection, scores, k, overAll && routing.normalize,
                                             FusedRouterTopKOrder::descending);
    if (!overAll) values = mx::softmax(values, -1, true);
    return {std::move(indices), std::move(values)};
  }
  const int experts = logits.shape(-1);
  // Negation moves the k largest scores into the first k places, unsorted among themselves: for
  // {1, 5, 3} and k = 2 these are experts 1 and 2.
  auto indices = mx::argpartition(mx::negative(selection), k - 1, -1);
  if (k < experts) {
    mx::Shape start(indices.ndim(), 0);
    auto stop = indices.shape();
    stop.back() = k;
    indices = mx::slice(indices, start, stop);
  }
  // Indices pass no gradient back; the router still learns through the gathered values.
  indices = mx::stop_gradient(indices);
  auto values = mx::take_along_axis(scores, indices, -1);
  if (!overAll) {
    values = mx::softmax(values, -1, true);
  } else if (routing.normalize) {
    values = values / mx::sum(values, -1, true);
  }
  return {std::move(indices), std::move(values)};
}

}  // namespace VantrelCommon
