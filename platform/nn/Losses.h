#pragma once

#include <mlx/array.h>

#include <optional>

namespace nn {

namespace mx = mlx::core;

enum class LossReduction { none, mean, sum };

// Cross-entropy of logits against class indices (integer targets of the logits' shape without
// `axis`) or against probabilities (targets of the logits' shape). With label smoothing the
// target distribution gives (1 - s) to the class and s spread over all classes. weights scale
// each position's loss before the reduction.
mx::array crossEntropy(const mx::array& logits, const mx::array& targets,
                       const std::optional<mx::array>& weights = std::nullopt, int axis = -1,
                       float labelSmoothing = 0.0f, LossReduction reduction = LossReduction::none);

}  // namespace nn
