/*
 * Sends each position through its chosen experts and adds a gated shared expert. The length of
 * axis 1 decides whether operator() goes through the compiled trace, and both routes end in
 * forward, so they share one body. The constructor builds the layers from the configuration, then
 * registers them and the trace.
 */
#include "VantrelLLM/models/Qwen35SparseMoeBlock.h"

#include <mlx/mlx.h>

#include <vector>

#include "VantrelCommon/kernels/FusedRouterTopK.h"

namespace VantrelLLM {

Qwen35SparseMoeBlock::Qwen35SparseMoeBlock(const Qwen35TextConfiguration& c)
    : normTopkProb(c.normTopkProb),
      numExperts(c.numExperts),
      topK(c.numExpertsPerTok),
      gate(std::make_shared<nn::Linear>(c.hiddenSize, c.numExperts, false)),
      switchMLP(std::make_shared<VantrelCommon::SwitchGLU>(c.hiddenSize, c.moeIntermediateSize,
                                                           c.numExperts)),
      sharedExpert(
          std::make_shared<DecoderMLP>(c.hiddenSize, c.sharedExpertIntermediateSize, false)),
      sharedExpertGate(std::make_shared<nn::Linear>(c.hiddenSize, 1, false)),
      compiledForward(
          [](Qwen35SparseMoeBlock& self) {
            return std::vector<std::shared_ptr<nn::Module>>{self.shared_from_this()};
          },
          [](Qwen35SparseMoeBlock& self, const std::vector<mx::array>& in) {
            return std::vector<mx::array>{self.forward(in[0])};
          }) {
  registerModule("gate", gate);
  registerModule("switch_mlp", switchMLP);
  registerModule("shared_expert", sharedExpert);
  registerModule("shared_expert_gate", sharedExpertGate);
  // Registered so that dropping the traces of the whole model, as Qwen35TextModelInner does when
  // its structure changes, reaches this one too.
  registerCompiledTrace(compiledForward);
}

mx::array Qwen35SparseMoeBlock::operator()(const mx::array& x) {
  if (x.ndim() >= 2 && x.shape(1) == 1) return compiledForward(*this, x);
  return forward(x);
}

mx::array Qwen35SparseMoeBlock::forward(const mx::array& x) {
  const VantrelCommon::TracedModuleReading reading;
  const int H = x.shape(-1);
  const auto probabilities = mx::softmax((*gate)(x), -1, true);
  auto [indices, scores] = VantrelCommon::moeRouterTopK(probabilities, topK, normTopkProb);
  const int n = static_cast<int>(x.size() / H);
  // The expert product takes a flat list of positions: x of [2, 5, H] goes in as [10, H], with
  // indices and scores of [10, topK]. The result gets x's shape back before the shared expert's
  // output is added.
  auto y = switchMLP->callAndWeightedReduce(mx::reshape(x, {n, H}), mx::reshape(indices, {n, topK}),
                                            mx::reshape(scores, {n, topK}), true);
  y = mx::reshape(y, x.shape());
  return y + mx::sigmoid((*sharedExpertGate)(x)) * (*sharedExpert)(x);
}

}  // namespace VantrelLLM
