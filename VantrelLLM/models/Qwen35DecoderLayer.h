#pragma once

// One layer of Qwen3.5's decoder: a gated DeltaNet or a gated full attention as token mixer,
// a dense gated MLP or the expert block as feed-forward part, RMS norms before each, residual
// adds after each. The layer reads and writes its cache: the window and recurrent state of a
// linear layer's MambaCache (with a speculative checkpoint when a checkpoint index falls inside
// the call), the keys and values of an attention layer's cache. A single decode token without
// a padding mask runs through the layer's own compiled traces.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <tuple>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelLLM/models/Qwen35Attention.h"
#include "VantrelLLM/models/Qwen35GatedDeltaNet.h"
#include "VantrelLLM/models/Qwen35SparseMoeBlock.h"
#include "nn/Normalization.h"

namespace VantrelLLM {

using VantrelCommon::AttentionMaskMode;

class Qwen35DecoderLayer : public VantrelCommon::CompiledTraceOwner {
 public:
  // forceFullAttention: every layer attends (the drafter head's layers).
  Qwen35DecoderLayer(const Qwen35TextConfiguration& configuration, int layerIndex,
                     bool forceFullAttention);

  // x [B, S, H]; ssmMask [B, S] for a linear layer of a padded batch; ropeOffset, when given,
  // rotates at that position instead of the cache's (not on the single-token route).
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask,
                       const std::optional<mx::array>& ssmMask, VantrelCommon::KVCache* cache,
                       std::optional<int> ropeOffset, std::optional<int> checkpointIndex);

  // The single-token routes: through compiledLinearLayer (cache a MambaCache), or through the
  // two attention halves around the cache update (cache on the plain route).
  mx::array compiledLinearDecode(const mx::array& x, VantrelCommon::MambaCache& cache);
  mx::array compiledAttentionDecode(const mx::array& x, const AttentionMaskMode& mask,
                                    VantrelCommon::KVCache& cache);

  // The bodies of the traces, also used by the model's decode segments.
  std::tuple<mx::array, mx::array, mx::array> linearStep(const mx::array& x,
                                                         const mx::array& convState,
                                                         const mx::array& recurrentState);
  Qwen35AttentionProjections attentionPrologue(const mx::array& x);
  mx::array attentionEpilogue(const mx::array& x, const mx::array& attention,
                              const mx::array& gate);

  // The feed-forward part; compiled: the expert block may run its own trace.
  mx::array feedForward(const mx::array& x, bool compiled);
  Qwen35GatedDeltaNet& deltaNet();
  Qwen35Attention& attention();

  bool isLinear;
  std::shared_ptr<Qwen35Attention> selfAttn;            // "self_attn", attention layers only
  std::shared_ptr<Qwen35GatedDeltaNet> linearAttn;      // "linear_attn", linear layers only
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;          // "input_layernorm" [H]
  std::shared_ptr<nn::RMSNorm> postAttentionLayerNorm;  // "post_attention_layernorm" [H]
  std::shared_ptr<nn::Module> mlp;  // "mlp": Qwen35SparseMoeBlock with experts, else DecoderMLP
  VantrelCommon::CompiledTrace<Qwen35DecoderLayer> compiledLinearLayer;
  VantrelCommon::CompiledTrace<Qwen35DecoderLayer> compiledAttentionPre;
  VantrelCommon::CompiledTrace<Qwen35DecoderLayer> compiledAttentionPost;
};

}  // namespace VantrelLLM
