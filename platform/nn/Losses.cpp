/*
 * Computes the loss as logsumexp(logits) minus the target's logit, which equals the negative
 * log-softmax without forming the softmax. Smoothing, weights and reduction then follow in that
 * order.
 */
#include "nn/Losses.h"

#include <mlx/mlx.h>

#include <stdexcept>

namespace nn {

mx::array crossEntropy(const mx::array& logits, const mx::array& targets,
                       const std::optional<mx::array>& weights, int axis, float labelSmoothing,
                       LossReduction reduction) {
  const int ndim = static_cast<int>(logits.ndim());
  if (axis < -ndim || axis >= ndim) {
    throw std::invalid_argument("crossEntropy: axis " + std::to_string(axis) +
                                " is out of range for logits of rank " + std::to_string(ndim));
  }
  if (axis < 0) axis += ndim;
  if (labelSmoothing < 0.0f || labelSmoothing >= 1.0f) {
    throw std::invalid_argument("crossEntropy: label smoothing must be in [0, 1)");
  }
  // Rank alone tells the two target forms apart: for logits [8, 10], targets [8, 10] are
  // probabilities and [8] are class indices.
  const bool probabilities = targets.ndim() == logits.ndim();
  if (!probabilities && targets.ndim() + 1 != logits.ndim()) {
    throw std::invalid_argument(
        "crossEntropy: targets must have the logits' rank (probabilities) or one less (classes)");
  }
  mx::array score =
      probabilities
          ? mx::sum(mx::multiply(logits, targets), axis)
          : mx::squeeze(mx::take_along_axis(logits, mx::expand_dims(targets, axis), axis), axis);
  auto lse = mx::logsumexp(logits, axis);
  mx::array loss = mx::subtract(lse, score);
  // Smoothing mixes the target's logit with the mean logit. With s = 0.1, score 2, mean 1 and lse
  // 3 the loss is 3 - 1.8 - 0.1 = 1.1.
  if (labelSmoothing > 0.0f) {
    auto adjusted = mx::multiply(score, mx::array(1.0f - labelSmoothing, score.dtype()));
    auto smoothed = mx::multiply(mx::mean(logits, axis), mx::array(labelSmoothing, logits.dtype()));
    loss = mx::subtract(mx::subtract(lse, adjusted), smoothed);
  }
  // The mean below divides by the number of elements, not by the sum of the weights.
  if (weights) loss = mx::multiply(loss, *weights);
  switch (reduction) {
    case LossReduction::none:
      return loss;
    case LossReduction::mean:
      return mx::mean(loss);
    case LossReduction::sum:
      return mx::sum(loss);
  }
  return loss;
}

}  // namespace nn
