#pragma once

// The state-space layer of Jamba: a Mamba-1 selective scan behind a depthwise causal
// convolution, with per-channel time steps, input-dependent state projections B and C, and RMS
// norms on the time step and on both projections. The layer's MambaCache keeps the last K − 1
// convolution inputs in slot 0 and the recurrent state [B, I, N] in slot 1, both compact arrays
// of their own; each chunk is scanned by one kernel call.

#include <memory>
#include <optional>
#include <utility>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelLLM/LLMModel.h"
#include "nn/Convolution.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"

namespace VantrelLLM {

struct JambaConfiguration;

class JambaMambaMixer : public nn::Module {
 public:
  explicit JambaMambaMixer(const JambaConfiguration& configuration);
  // x [B, T, H] -> [B, T, H]; with a cache its slots are read and replaced.
  mx::array operator()(const mx::array& x, MambaCache* cache);

  struct Sequence {
    mx::array output;     // [B, T, H]
    mx::array convState;  // [B, K − 1, I]
    mx::array ssmState;   // [B, I, N]
  };
  Sequence processSequence(const mx::array& x, const std::optional<mx::array>& convState,
                           const std::optional<mx::array>& ssmState);
  // u [B, T, I] (convolved), a [I, N] -> (y [B, T, I], the new state [B, I, N]).
  std::pair<mx::array, mx::array> ssmStep(const mx::array& u, const mx::array& a,
                                          const std::optional<mx::array>& state);

  int hiddenSize;        // H
  int ssmStateSize;      // N
  int convKernelSize;    // K
  int intermediateSize;  // I = mamba_expand · H
  int timeStepRank;      // R
  bool useConvBias;
  bool useBias;
  std::shared_ptr<nn::Linear> inProj;        // "in_proj" H -> 2I
  std::shared_ptr<nn::Conv1d> conv1d;        // "conv1d" depthwise, weight [I, K, 1]
  std::shared_ptr<nn::Linear> xProj;         // "x_proj" I -> R + 2N
  std::shared_ptr<nn::Linear> dtProj;        // "dt_proj" R -> I
  mx::array aLog;                            // "A_log" [I, N]
  mx::array d;                               // "D" [I]
  std::shared_ptr<nn::Linear> outProj;       // "out_proj" I -> H
  std::shared_ptr<nn::RMSNorm> dtLayerNorm;  // "dt_layernorm" [R]
  std::shared_ptr<nn::RMSNorm> bLayerNorm;   // "b_layernorm" [N]
  std::shared_ptr<nn::RMSNorm> cLayerNorm;   // "c_layernorm" [N]
};

// The scan as a loop over the positions of the chunk, building the states [B, T, I, N]: the
// composition the kernel is held to, and the scan of shapes the kernel does not cover. Inputs
// as cpu_kernels::mamba1Scan; returns (y, last state), both of u's type.
std::pair<mx::array, mx::array> mamba1ScanLoop(const mx::array& u, const mx::array& delta,
                                               const mx::array& a, const mx::array& b,
                                               const mx::array& c, const mx::array& d,
                                               const std::optional<mx::array>& state);

}  // namespace VantrelLLM
