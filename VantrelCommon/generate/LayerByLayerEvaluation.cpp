/*
 * Evaluates a prompt pass through its caches, keeping up to two layers scheduled: with four, 0 and
 * 1 are scheduled first, and 2 follows once 0 is done.
 */
#include "VantrelCommon/generate/LayerByLayerEvaluation.h"

#include <mlx/transforms.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/Cancellation.h"

namespace VantrelCommon {

namespace mx = mlx::core;

void evaluateLayerByLayer(const KVCacheList& caches, const std::stop_token& stop) {
  runtime::checkCancellation(stop);
  std::vector<std::vector<mx::array>> layers;
  for (const auto& cache : caches) {
    auto arrays = cache->innerState();
    if (!arrays.empty()) layers.push_back(std::move(arrays));
  }
  const std::size_t n = layers.size();
  for (std::size_t i = 0; i < n && i < 2; ++i) mx::async_eval(layers[i]);
  for (std::size_t i = 0; i < n; ++i) {
    mx::eval(layers[i]);
    // The last two layers are already scheduled, so a stop that arrives now no longer ends the
    // pass.
    if (i + 2 >= n) continue;
    if (stop.stop_requested()) {
      mx::eval(layers[i + 1]);
      throw runtime::CancellationError();
    }
    mx::async_eval(layers[i + 2]);
  }
}

}  // namespace VantrelCommon
