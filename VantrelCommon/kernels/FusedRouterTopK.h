#pragma once

// Top-k expert selection for mixture-of-experts routers, with optional renormalization of the
// reported weights. A single row of at most `maxFusedRouterExperts` experts (the decode case)
// runs as one fused "router_topk_norm" kernel; everything else uses array operations.

#include <mlx/array.h>

#include <utility>

namespace VantrelCommon {

// The largest expert count the fused kernel serves.
inline constexpr int maxFusedRouterExperts = 1024;

// Order of the k results by selection value.
enum class FusedRouterTopKOrder { ascending, descending };

// True when `scores` is one row of E <= 1024 experts, 0 < k <= E, and float16, bfloat16 or
// float32.
bool supportsFusedRouterTopK(const mlx::core::array& scores, int k);

// Selects the k experts with the largest `selection` values in every row and reports their
// `values`, normalized to sum to one when asked. Returns (indices uint32, scores of values'
// type), both shaped like the input with the last axis replaced by k. Descending order puts the
// largest selection first, ascending last; equal values list the lower expert index first; NaN
// ranks above every number and both zero signs rank equal. Stops the process when selection and
// values differ in shape or type, or k is not in 1...E, or E > 1024; throws
// std::invalid_argument for an element type other than float16, bfloat16 or float32.
std::pair<mlx::core::array, mlx::core::array> fusedRouterTopK(const mlx::core::array& selection,
                                                              const mlx::core::array& values, int k,
                                                              bool normalize,
                                                              FusedRouterTopKOrder order);

// The fused kernel (ascending) when supportsFusedRouterTopK(scores, k) holds, else a partition
// with array operations (the k results in the order the partition leaves them). Stops the
// process when k exceeds the expert count.
std::pair<mlx::core::array, mlx::core::array> moeRouterTopK(const mlx::core::array& scores, int k,
                                                            bool normalize);

}  // namespace VantrelCommon
