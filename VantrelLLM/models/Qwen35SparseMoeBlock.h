#pragma once

// The expert block of Qwen3.5's mixture-of-experts checkpoints: a softmax router over every
// expert keeps the k most probable (renormalized with "norm_topk_prob"), their gated MLPs run
// through the gathered expert product with the weighted sum fused in, and a shared expert,
// scaled by sigmoid of its own gate, is always added. One decode position runs as one compiled
// trace.

#include <mlx/array.h>

#include <memory>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/Qwen35TextConfiguration.h"

namespace VantrelLLM {

class Qwen35SparseMoeBlock : public VantrelCommon::CompiledTraceOwner {
 public:
  explicit Qwen35SparseMoeBlock(const Qwen35TextConfiguration& configuration);

  // x [B, L, H] -> [B, L, H]; one position (L = 1) through compiledForward.
  mx::array operator()(const mx::array& x);
  // The same without the trace. Both may run on several threads at once.
  mx::array forward(const mx::array& x);

  bool normTopkProb;
  int numExperts;
  int topK;
  std::shared_ptr<nn::Linear> gate;                     // "gate" H -> E
  std::shared_ptr<VantrelCommon::SwitchGLU> switchMLP;  // "switch_mlp" [E, M, H] / [E, H, M]
  std::shared_ptr<DecoderMLP> sharedExpert;             // "shared_expert" of width Sh
  std::shared_ptr<nn::Linear> sharedExpertGate;         // "shared_expert_gate" H -> 1
  VantrelCommon::CompiledTrace<Qwen35SparseMoeBlock> compiledForward;
};

}  // namespace VantrelLLM
