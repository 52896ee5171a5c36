#pragma once

// The gated DeltaNet token mixer of Qwen3.5's linear layers: four separate input projections
// (the flat query, key and value channels already in convolution order, the output gate, the
// step sizes and the decays), the shared DeltaNet steps (causal convolution over a carried
// window, SiLU, query and key normalisation, gated delta recurrence) and a gated RMS norm per
// value head before the output projection. The layer holds no cache: windows and recurrent
// states come in as arguments and go out as results. A checkpoint index inside the call splits
// the recurrence so that the state after that many tokens is also returned (for rewinding
// rejected drafts). After loading, the four projections can run as one fused quantized product.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "VantrelCommon/kernels/FusedQuantizedProjections.h"
#include "VantrelLLM/GatedDeltaNetSteps.h"
#include "VantrelLLM/Qwen3NextRMSNormGated.h"
#include "VantrelLLM/models/Qwen35TextConfiguration.h"
#include "nn/Convolution.h"
#include "nn/Linear.h"

namespace VantrelLLM {

struct Qwen35GatedDeltaNetResult {
  mx::array output;                           // [B, S, H]
  mx::array window;                           // [B, K − 1, convDim], activations' type
  mx::array state;                            // [B, Hv, Dv, Dk] float32
  std::optional<mx::array> checkpointWindow;  // the window after the first c tokens
  std::optional<mx::array> checkpointState;   // the state after the first c tokens
};

struct Qwen35ProjectedInputs {
  mx::array qkv;  // [B, S, convDim]
  mx::array z;    // [B, S, Hv, Dv]
  mx::array b;    // [B, S, Hv]
  mx::array a;    // [B, S, Hv]
};

class Qwen35GatedDeltaNet : public nn::Module {
 public:
  using nn::Module::update;

  explicit Qwen35GatedDeltaNet(const Qwen35TextConfiguration& configuration);

  // x [B, S, H]; convState [B, K − 1, convDim]; recurrentState [B, Hv, Dv, Dk] or none (zeros);
  // mask [B, S] (true: a real token); checkpointIndex c with 0 < c < S also returns the window
  // and state after the first c tokens, any other value none.
  Qwen35GatedDeltaNetResult operator()(const mx::array& x, const mx::array& convState,
                                       const std::optional<mx::array>& recurrentState,
                                       const std::optional<mx::array>& mask,
                                       std::optional<int> checkpointIndex);
  Qwen35ProjectedInputs projectInputs(const mx::array& x, int batchSize, int length);
  // Zero window [B, K − 1, convDim] of dtype and zero state [B, Hv, Dv, Dk] float32.
  std::pair<mx::array, mx::array> makeInitialState(int batchSize, mx::Dtype dtype) const;
  // Fuses the four input projections when MLX_QWEN_FOUR_GDN allows it and they are plain
  // quantized layers of one form; true when the fused product is in use. Throws
  // FusedQuantizedLinearPreparationError when the views could not be installed (the separate
  // projections are back in place).
  bool prepareFusedInputProjection();
  // Changes whenever the fused product may have been made or dropped: compiled traces take its
  // arrays as constants.
  std::uint64_t inputProjectionGeneration() const { return inputProjectionGeneration_; }

  // Updates that touch an input projection drop the fused product (also when they fail).
  nn::Module& update(const nn::ModuleParameters& parameters, nn::Verify verify,
                     const nn::KeyPath& path, const nn::KeyPath& modulePath) override;
  void updateModule(const std::string& key, const nn::ModuleChildren::Item& value) override;

  int hiddenSize;
  GatedDeltaNetShape shape;
  std::shared_ptr<nn::Conv1d> conv1d;     // "conv1d" depthwise, weight [convDim, K, 1]
  std::shared_ptr<nn::Linear> inProjQKV;  // "in_proj_qkv" H -> convDim
  std::shared_ptr<nn::Linear> inProjZ;    // "in_proj_z" H -> valueDim
  std::shared_ptr<nn::Linear> inProjB;    // "in_proj_b" H -> Hv
  std::shared_ptr<nn::Linear> inProjA;    // "in_proj_a" H -> Hv
  VantrelCommon::FusedQuantizedLinearProjectionCache fusedInputProjection;
  bool fusedInputProjectionEnabled;
  mx::array dtBias;                             // "dt_bias" [Hv] float32
  mx::array aLog;                               // "A_log" [Hv] float32
  std::shared_ptr<Qwen3NextRMSNormGated> norm;  // "norm" [Dv]
  std::shared_ptr<nn::Linear> outProj;          // "out_proj" valueDim -> H

 private:
  void invalidateFusedIfProjection(const std::string& key);
  void invalidateFused();

  std::uint64_t inputProjectionGeneration_ = 0;
};

}  // namespace VantrelLLM
