#pragma once

// Softmax routers of mixture-of-experts blocks: the k experts with the largest router logits and
// their weights, either the softmax over the chosen logits alone or the chosen entries of the
// softmax over all experts (optionally renormalized). One row of at most
// `maxFusedRouterExperts` logits (a decoding step of one sequence) takes the fused top-k kernel;
// every other call partitions the negated scores. Both routes choose the same experts (ties
// apart) and give the same weights up to the order of summation; neither sorts all experts.

#include <mlx/array.h>

#include <utility>

namespace VantrelCommon {

// Where the softmax of the router runs.
enum class RouterSoftmax {
  // Over the k chosen logits, after the choice (Mixtral, PhiMoE).
  overChosen,
  // Over all experts, before the choice; the chosen probabilities are the weights (OlmoE,
  // Qwen3MoE).
  overAll,
};

struct SoftmaxRouting {
  RouterSoftmax softmax = RouterSoftmax::overChosen;
  // overAll only: the chosen probabilities divided by their sum.
  bool normalize = false;
  // overAll only: choose by the probabilities rather than by the logits (the same experts
  // unless rounding makes probabilities of different logits equal).
  bool selectOnProbabilities = false;
  // False: the partition route serves every call, single decoding steps included.
  bool fusedRoute = true;
};

// logits [..., E] -> (expert indices [..., k] uint32, weights [..., k] in the logits' type).
// Softmaxes run in float32 ("precise"). The caller keeps k within 1 ... E.
std::pair<mlx::core::array, mlx::core::array> softmaxRouterTopK(const mlx::core::array& logits,
                                                                int k,
                                                                const SoftmaxRouting& routing);

}  // namespace VantrelCommon
