/*
 * Sums parameter bytes, reads the GPU's recommended working set from MLX and packs both sides into
 * an evaluation. The reported size passes through workingSetLimit into a policy, and the weight
 * sums pass through evaluate into a result whose header methods compare estimate and limit.
 * Nothing here acts on that result or throws the memory error.
 */
#include "VantrelCommon/generate/memory/SpeculativeDecodingMemoryPolicy.h"

#include <mlx/device.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

namespace mx = mlx::core;

std::int64_t SpeculativeDecodingMemoryPolicy::modelWeightBytes(const LanguageModel& model) {
  std::int64_t total = 0;
  for (const auto& [path, array] : model.parameters().flattened()) {
    total += static_cast<std::int64_t>(array.nbytes());
  }
  return total;
}

std::optional<std::int64_t> workingSetLimit(std::size_t reportedBytes) {
  // Zero stands for no known size, so it gives no limit; a limit of 0 would put every non-empty
  // model over budget.
  if (reportedBytes == 0) return std::nullopt;
  // Clamped before the cast, since 2^63 bytes would otherwise turn negative; it becomes 2^63 - 1.
  constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(reportedBytes, largest));
}

std::size_t recommendedWorkingSetBytes() {
  const mx::Device gpu(mx::Device::gpu);
  if (!mx::is_available(gpu)) return 0;
  const auto& info = mx::device_info(gpu);
  auto it = info.find("max_recommended_working_set_size");
  if (it == info.end()) return 0;
  // get_if gives null when the entry holds another type, which then counts as no size instead of
  // throwing.
  const auto* bytes = std::get_if<std::size_t>(&it->second);
  return bytes ? *bytes : 0;
}

SpeculativeDecodingMemoryPolicy SpeculativeDecodingMemoryPolicy::recommendedWorkingSet() {
  return {.limitBytes = workingSetLimit(recommendedWorkingSetBytes()),
          .additionalBytes = 0,
          .action = SpeculativeDecodingMemoryAction::fallbackToDefault};
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(
    std::int64_t mainModelBytes, std::int64_t draftModelBytes) const {
  // A negative count must not offset the other model: -5 and 100 estimate 100 plus the additional
  // bytes.
  return {.mainModelBytes = std::max<std::int64_t>(mainModelBytes, 0),
          .draftModelBytes = std::max<std::int64_t>(draftModelBytes, 0),
          .additionalBytes = additionalBytes,
          .limitBytes = limitBytes,
          .action = action};
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(
    const LanguageModel& mainModel, const LanguageModel& draftModel) const {
  return evaluate(modelWeightBytes(mainModel), modelWeightBytes(draftModel));
}

}  // namespace VantrelCommon

std::size_t std::hash<VantrelCommon::SpeculativeDecodingMemoryPolicy>::operator()(
    const VantrelCommon::SpeculativeDecodingMemoryPolicy& p) const noexcept {
  std::size_t h = p.limitBytes ? std::hash<std::int64_t>{}(*p.limitBytes) : 0x9e3779b9u;
  h = h * 31 + std::hash<std::int64_t>{}(p.additionalBytes);
  h = h * 31 + static_cast<std::size_t>(p.action);
  return h;
}
