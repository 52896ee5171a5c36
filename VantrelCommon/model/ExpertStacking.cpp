/*
 * Replaces per-expert tensors in a weight map with one stacked tensor per projection and suffix.
 * Each combination runs through gather, stack, evaluate and erase before the next begins, which
 * keeps peak memory low but means an error leaves earlier stacks in place.
 */
#include "VantrelCommon/model/ExpertStacking.h"

#include <mlx/mlx.h>

#include <vector>

#include "nn/Module.h"
#include "runtime/FreeMemory.h"

namespace VantrelCommon {

bool stackExpertTensors(Weights& weights, const std::string& expertsPrefix,
                        const std::string& switchPrefix, int numExperts,
                        std::initializer_list<ExpertProjectionName> projections,
                        std::span<const std::string_view> suffixes) {
  bool stacked = false;
  for (const auto& projection : projections) {
    for (const auto suffix : suffixes) {
      std::string tail(".");
      tail.append(projection.source).append(".").append(suffix);
      // Expert 0 alone decides whether this combination exists, so plain layers without scales or
      // biases pass through.
      if (!weights.contains(expertsPrefix + ".0" + tail)) continue;
      std::vector<std::string> keys;
      std::vector<mx::array> experts;
      keys.reserve(numExperts);
      experts.reserve(numExperts);
      for (int e = 0; e < numExperts; ++e) {
        auto key = expertsPrefix + "." + std::to_string(e) + tail;
        const auto found = weights.find(key);
        if (found == weights.end()) {
          // Thrown before anything of this combination is erased.
          throw nn::UpdateError(nn::UpdateError::Kind::keyNotFound, key,
                                "Key " + key + " not found in the checkpoint, which has " +
                                    expertsPrefix + ".0" + tail);
        }
        experts.push_back(found->second);
        keys.push_back(std::move(key));
      }
      auto stack = mx::stack(experts, 0);
      // The stack is lazy until evaluated and would otherwise keep its sources alive.
      mx::eval(stack);
      // These copies share the experts' buffers, so both they and the map entries must go before
      // memory is freed.
      experts.clear();
      for (const auto& key : keys) weights.erase(key);
      weights.insert_or_assign(
          switchPrefix + "." + std::string(projection.target) + "." + std::string(suffix),
          std::move(stack));
      stacked = true;
      // The freed per-expert buffers lie between long-lived weights, where the C library would
      // keep them resident: a load would end up holding the experts twice.
      runtime::releaseFreeMemory();
    }
  }
  return stacked;
}

}  // namespace VantrelCommon
