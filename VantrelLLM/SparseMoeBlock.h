#pragma once

// The routed expert block of the softmax-routed mixture-of-experts decoders (Mixtral, OlmoE,
// Qwen3MoE, PhiMoE): a linear router "gate" H -> E scores every expert for each token, the
// token goes through its k chosen experts ("switch_mlp", stacked [E, out, in] gated MLPs), and
// their outputs are summed with the router's weights. How the weights come from the logits is
// the architecture's SoftmaxRouting. Per-expert checkpoints are stacked into "switch_mlp" by
// stackSparseMoeExperts when the model sanitizes them.

#include <mlx/array.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "VantrelCommon/kernels/SoftmaxRouterTopK.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/ExpertStacking.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

// x [..., H] -> [..., H]. The router is the inherited `gate` (key "gate"); `down` and `up` stay
// empty.
class SparseMoeBlock : public DecoderMLP {
 public:
  SparseMoeBlock(int hiddenSize, int expertHiddenSize, int numExperts, int topK,
                 SoftmaxRouting routing, bool bias = false);
  mx::array operator()(const mx::array& x) override;

  int numExperts;
  int topK;
  SoftmaxRouting routing;
  std::shared_ptr<SwitchGLU> switchMLP;  // "switch_mlp": gate_proj, up_proj [E, I, H], down_proj
                                         // [E, H, I]
};

// The pre-norm decoder block (RMS norms) whose feed-forward layer sits under mlpKey ("mlp", or
// "block_sparse_moe" for Mixtral and PhiMoE).
class SparseMoeDecoderBlock : public DecoderBlock {
 public:
  SparseMoeDecoderBlock(const DecoderLayout& layout, std::shared_ptr<DecoderAttention> attention,
                        std::shared_ptr<DecoderMLP> mlp, const std::string& mlpKey);

 protected:
  // Registers the attention and the feed-forward layer only, for blocks with other norms.
  SparseMoeDecoderBlock(std::shared_ptr<DecoderAttention> attention,
                        std::shared_ptr<DecoderMLP> mlp, const std::string& mlpKey);
};

// The feed-forward output of the grouped and sigmoid-routed expert blocks: each token's chosen
// experts summed with their weights, in the experts' output type, plus the shared experts' output
// when the block has any (sharedExperts null otherwise).
mx::array routedAndSharedExperts(const mx::array& x, SwitchGLU& experts, const mx::array& indices,
                                 const mx::array& weights, DecoderMLP* sharedExperts);

// Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" unless 1 <= k <= E,
// the expert MLP width is at least 1 and the stacked experts fit addressable sizes.
void checkExpertRouting(int numExperts, int topK, int expertHiddenSize, int hiddenSize,
                        const std::string& context);

// For each of the layers, the per-expert tensors of "model.layers.<N>.<block>.experts.<e>" with
// the given projection names (every suffix of a plain or quantized linear layer) stacked under
// "model.layers.<N>.<block>.switch_mlp". Each layer is looked at on its own, so a checkpoint whose
// first layers are dense still has its later experts stacked, and a stacked checkpoint passes
// unchanged. A missing expert of a present projection is nn::UpdateError naming its key.
Weights stackSparseMoeExperts(Weights weights, int layers, const std::string& block, int numExperts,
                              std::initializer_list<ExpertProjectionName> projections);
// The same for "mlp.experts.<e>.up_proj/down_proj/gate_proj", stacked under the same names.
Weights stackGatedMlpExperts(Weights weights, int layers, int numExperts);
// The same for "block_sparse_moe.experts.<e>.w1/w2/w3", stacked under
// "block_sparse_moe.switch_mlp" as gate_proj, down_proj and up_proj (Mixtral, PhiMoE).
Weights stackW123Experts(Weights weights, int layers, int numExperts);

}  // namespace VantrelLLM
