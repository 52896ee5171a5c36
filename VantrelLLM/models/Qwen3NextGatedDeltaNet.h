#pragma once

// The gated DeltaNet linear-attention token mixer of Qwen3Next: one fused projection gives per
// key head its query, key, the values of its value heads and their output gates; a second
// gives the step sizes and decays. The query, key and value channels run through a causal
// depthwise convolution whose last K − 1 inputs are carried between calls (slot 0 of the
// layer's MambaCache), then the gated delta recurrence updates a [Dv, Dk] float32 state per
// value head (slot 1); a gated RMS norm per value head and the output projection follow.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <tuple>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelLLM/GatedDeltaNetSteps.h"
#include "VantrelLLM/Qwen3NextRMSNormGated.h"
#include "nn/Convolution.h"
#include "nn/Linear.h"

namespace VantrelLLM {

class Qwen3NextGatedDeltaNet : public nn::Module {
 public:
  // shape: the heads of the layer (checked by the configuration before it is built).
  Qwen3NextGatedDeltaNet(int hiddenSize, const GatedDeltaNetShape& shape, float rmsNormEps);

  // x [B, S, H]; mask [B, S] (true: a real token) or none; reads and replaces both cache
  // slots and advances the cache by S. -> [B, S, H].
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask,
                       VantrelCommon::MambaCache* cache);

  // The same with the states passed in and returned: window [B, K − 1, convDim] in x's type,
  // state [B, Hv, Dv, Dk] or none (zeros). -> (out [B, S, H], new window, new float32 state).
  std::tuple<mx::array, mx::array, mx::array> forward(const mx::array& x, const mx::array& window,
                                                      const std::optional<mx::array>& state,
                                                      const std::optional<mx::array>& mask);

  int hiddenSize;
  GatedDeltaNetShape shape;
  std::shared_ptr<nn::Conv1d> conv1d;           // "conv1d" depthwise, weight [convDim, K, 1]
  std::shared_ptr<nn::Linear> inProjQKVZ;       // "in_proj_qkvz" H -> 2·keyDim + 2·valueDim
  std::shared_ptr<nn::Linear> inProjBA;         // "in_proj_ba" H -> 2·Hv
  mx::array dtBias;                             // "dt_bias" [Hv] float32
  mx::array aLog;                               // "A_log" [Hv] float32
  std::shared_ptr<Qwen3NextRMSNormGated> norm;  // "norm" [Dv]
  std::shared_ptr<nn::Linear> outProj;          // "out_proj" valueDim -> H
};

}  // namespace VantrelLLM
