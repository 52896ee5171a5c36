#pragma once

// Per-expert checkpoint tensors stacked at load time. A mixture-of-experts checkpoint may store
// each expert's projection as its own tensor ("…experts.3.gate_proj.weight"); the switch layers
// hold one [E, out, in] tensor per projection ("…switch_mlp.gate_proj.weight"). Each stack is
// evaluated as soon as it is built, its sources dropped and their memory handed back to the
// system, so a load holds at most one projection's experts twice.

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// The checkpoint's name of one expert projection and the switch layer's name of its stack.
struct ExpertProjectionName {
  std::string_view source;
  std::string_view target;
};

// The suffixes of a quantized or plain linear layer, in stacking order, and the weight alone
// (for checkpoints whose experts stack only their weights).
inline constexpr std::array<std::string_view, 3> kExpertTensorSuffixes = {"weight", "scales",
                                                                          "biases"};
inline constexpr std::array<std::string_view, 1> kExpertWeightSuffix = {"weight"};

// For each projection in order, then each suffix: when expertsPrefix + ".0." + source + "." +
// suffix is present, the tensors of experts 0 ..< numExperts are removed and stacked along a new
// axis 0 in expert order under switchPrefix + "." + target + "." + suffix. Returns whether
// anything was stacked. Expert 0 present and another expert missing is nn::UpdateError
// (keyNotFound) naming the missing key; that projection keeps its per-expert tensors.
bool stackExpertTensors(Weights& weights, const std::string& expertsPrefix,
                        const std::string& switchPrefix, int numExperts,
                        std::initializer_list<ExpertProjectionName> projections,
                        std::span<const std::string_view> suffixes = kExpertTensorSuffixes);

}  // namespace VantrelCommon
