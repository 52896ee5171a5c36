#include "VantrelLLM/Llama4QueryScaling.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace VantrelLLM {

std::optional<std::pair<float, int>> llama4QueryScaling(
    const std::optional<VantrelCommon::StringOrNumberMap>& ropeParameters) {
  if (!ropeParameters) return std::nullopt;
  auto beta = ropeParameters->find("llama_4_scaling_beta");
  auto original = ropeParameters->find("original_max_position_embeddings");
  if (beta == ropeParameters->end() || original == ropeParameters->end()) return std::nullopt;
  const auto b = beta->second.asFloat();
  const auto m = original->second.asInt();
  if (!b || !m) return std::nullopt;
  // A length beyond the integer range divides every position to 0 (all in block 0), as the
  // range's end does.
  return std::pair{*b, static_cast<int>(std::clamp<std::int64_t>(
                           *m, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))};
}

}  // namespace VantrelLLM
