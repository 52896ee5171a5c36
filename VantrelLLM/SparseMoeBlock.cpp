/*
 * Builds the mixture-of-experts parts that sparse decoders share. At run time a linear gate scores
 * the experts, the router keeps the best topK with their weights, and the chosen experts' outputs
 * are summed by those weights. Around that sit the decoder block that registers attention, MLP and
 * norms under their checkpoint names, the check of the routing sizes, and the helpers that stack
 * per-expert checkpoint tensors into the layout of the switch MLP.
 */
#include "VantrelLLM/SparseMoeBlock.h"

#include <mlx/mlx.h>

#include <cstdint>
#include <limits>

#include "VantrelCommon/load/ModelFactoryError.h"

namespace VantrelLLM {

SparseMoeBlock::SparseMoeBlock(int hiddenSize, int expertHiddenSize, int numExperts, int topK,
                               SoftmaxRouting routing, bool bias)
    : numExperts(numExperts),
      topK(topK),
      routing(routing),
      switchMLP(std::make_shared<SwitchGLU>(hiddenSize, expertHiddenSize, numExperts, bias)) {
  // The gate has no bias, whatever the bias argument says; that argument reaches just the experts.
  gate = std::make_shared<nn::Linear>(hiddenSize, numExperts, false);
  registerModule("gate", gate);
  registerModule("switch_mlp", switchMLP);
}

mx::array SparseMoeBlock::operator()(const mx::array& x) {
  const auto [indices, weights] = softmaxRouterTopK((*gate)(x), topK, routing);
  return weightedExpertSum((*switchMLP)(x, indices), weights);
}

mx::array routedAndSharedExperts(const mx::array& x, SwitchGLU& experts, const mx::array& indices,
                                 const mx::array& weights, DecoderMLP* sharedExperts) {
  const auto y = experts(x, indices);
  // The weights may have another element type than the expert outputs, so the sum is cast back
  // before the shared experts are added. A null sharedExperts leaves the routed sum alone.
  const auto out = mx::astype(weightedExpertSum(y, weights), y.dtype());
  return sharedExperts ? out + (*sharedExperts)(x) : out;
}

SparseMoeDecoderBlock::SparseMoeDecoderBlock(const DecoderLayout& layout,
                                             std::shared_ptr<DecoderAttention> attention,
                                             std::shared_ptr<DecoderMLP> mlp,
                                             const std::string& mlpKey)
    : SparseMoeDecoderBlock(std::move(attention), std::move(mlp), mlpKey) {
  inputLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// The layout constructor delegates here and then adds its two norms; called directly, this one
// registers no norms. mlpKey lets the caller choose the checkpoint name of the feed-forward part.
SparseMoeDecoderBlock::SparseMoeDecoderBlock(std::shared_ptr<DecoderAttention> attention,
                                             std::shared_ptr<DecoderMLP> mlp,
                                             const std::string& mlpKey) {
  this->attention = std::move(attention);
  this->mlp = std::move(mlp);
  // The parameters were moved from and are now null, so registration must read the members through
  // this.
  registerModule("self_attn", this->attention);
  registerModule(mlpKey, this->mlp);
}

void checkExpertRouting(int numExperts, int topK, int expertHiddenSize, int hiddenSize,
                        const std::string& context) {
  auto refuse = [&context](const std::string& problem) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  if (numExperts < 1)
    refuse("the number of experts must be at least 1, got " + std::to_string(numExperts));
  // refuse throws, so numExperts is at least 1 here and the range is not empty. With 8 experts, a
  // topK of 8 passes and 9 is refused.
  if (topK < 1 || topK > numExperts) {
    refuse("num_experts_per_tok must be between 1 and the number of experts (" +
           std::to_string(numExperts) + "), got " + std::to_string(topK));
  }
  if (expertHiddenSize < 1) {
    refuse("the expert intermediate size must be at least 1, got " +
           std::to_string(expertHiddenSize));
  }
  // One stacked projection [E, I, H] must stay addressable.
  const std::int64_t elements =
      std::int64_t{numExperts} * std::int64_t{expertHiddenSize} * std::int64_t{hiddenSize};
  if (numExperts > std::numeric_limits<std::int32_t>::max() / 2 ||
      elements > (std::int64_t{1} << 40)) {
    refuse("the expert layers are too large");
  }
}

Weights stackSparseMoeExperts(Weights weights, int layers, const std::string& block, int numExperts,
                              std::initializer_list<ExpertProjectionName> projections) {
  for (int layer = 0; layer < layers; ++layer) {
    const auto prefix = "model.layers." + std::to_string(layer) + "." + block;
    // Changes weights in place. For layer 0 and block "mlp" it reads below
    // "model.layers.0.mlp.experts" and writes below "model.layers.0.mlp.switch_mlp".
    stackExpertTensors(weights, prefix + ".experts", prefix + ".switch_mlp", numExperts,
                       projections);
  }
  return weights;
}

Weights stackGatedMlpExperts(Weights weights, int layers, int numExperts) {
  return stackSparseMoeExperts(
      std::move(weights), layers, "mlp", numExperts,
      {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
}

Weights stackW123Experts(Weights weights, int layers, int numExperts) {
  // The numbers do not follow the order gate, up, down: w2 is the down projection and w3 the up
  // projection. Gate and up matrices have the same shape in a gated MLP, so swapping w1 and w3
  // would raise no shape error.
  return stackSparseMoeExperts(std::move(weights), layers, "block_sparse_moe", numExperts,
                               {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
}

}  // namespace VantrelLLM
