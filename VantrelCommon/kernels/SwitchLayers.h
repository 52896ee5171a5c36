#pragma once

// The expert feed-forward block of mixture-of-experts models: each token's K chosen experts
// apply their gated MLP through gathered matrix products over weights stacked per expert. With
// 64 or more token-expert assignments the rows are first sorted by expert so each expert's
// weights are read in one run, and put back in token order afterwards.

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "nn/Module.h"
#include "nn/Quantized.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// One weight matrix per expert, applied to the rows selected by expert indices.
class SwitchLinear : public nn::Module, public nn::Quantizable {
 public:
  // Uniform random weights in ±sqrt(1 / inputDims) (lazy, float32); zero bias when asked.
  SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias);
  SwitchLinear(int inputDims, int outputDims, int numExperts, mx::array weight,
               std::optional<mx::array> bias);

  // x [..., 1, D] (or sorted rows [N·K, 1, D]); indices the experts per row.
  virtual mx::array operator()(const mx::array& x, const mx::array& indices, bool sortedIndices);

  // A QuantizedSwitchLinear made from this layer.
  std::shared_ptr<nn::Module> toQuantized(
      int groupSize, int bits, nn::QuantizationMode mode = nn::QuantizationMode::Affine) override;

  mx::array weight;               // [numExperts, outputDims, inputDims]
  std::optional<mx::array> bias;  // [numExperts, outputDims]
  int inputDims;
  int outputDims;
  int numExperts;
};

// SwitchLinear over group-quantized expert weights; frozen from birth.
class QuantizedSwitchLinear : public SwitchLinear, public nn::Quantized {
 public:
  QuantizedSwitchLinear(const SwitchLinear& other, int groupSize, int bits,
                        nn::QuantizationMode mode = nn::QuantizationMode::Affine);

  mx::array operator()(const mx::array& x, const mx::array& indices, bool sortedIndices) override;
  std::shared_ptr<nn::Module> toQuantized(
      int groupSize, int bits, nn::QuantizationMode mode = nn::QuantizationMode::Affine) override;

  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  nn::QuantizationMode mode() const override { return mode_; }

  // The inherited weight holds the packed quantized weights.
  mx::array scales;                 // [numExperts, outputDims, inputDims / groupSize]
  std::optional<mx::array> biases;  // same shape as scales (affine)

 private:
  // From the result of mx::quantize (packed weight, scales and, for affine, biases).
  QuantizedSwitchLinear(const SwitchLinear& other, std::vector<mx::array> quantized, int groupSize,
                        int bits, nn::QuantizationMode mode);

  int groupSize_;
  int bits_;
  nn::QuantizationMode mode_;
};

using SwitchActivation = std::function<mx::array(const mx::array&)>;
using SwitchActivationProduct = std::function<mx::array(const mx::array&, const mx::array&)>;

// Gated expert MLP with three projections "gate_proj", "up_proj", "down_proj".
class SwitchGLU : public nn::Module {
 public:
  // silu activation with the compiled silu product.
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias = false);
  // activation(gate) · up with ordinary operations.
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, SwitchActivation activation,
            bool bias = false);
  // A plain function as activation (without this it would convert to the bias flag).
  SwitchGLU(int inputDims, int hiddenDims, int numExperts,
            mx::array (*activation)(const mx::array&), bool bias = false)
      : SwitchGLU(inputDims, hiddenDims, numExperts, SwitchActivation(activation), bias) {}

  // Hooks for subclasses: the expanded input before the gate and up projections, and the
  // activation product before the down projection. Both return their argument here.
  virtual mx::array prepareGateUpInput(const mx::array& x);
  virtual mx::array prepareDownInput(const mx::array& x);

  // Whether callAndWeightedReduce may take the fused un-sort and weighted sum.
  virtual bool supportsDirectWeightedReduction(const mx::array& x, const mx::array& indices,
                                               const mx::array& weights);
  // x [..., D], indices [..., K] -> [..., K, D], output k belonging to the expert indices[..., k].
  virtual mx::array operator()(const mx::array& x, const mx::array& indices);
  // The K expert outputs of each token summed with weights (shaped like indices): [..., D].
  virtual mx::array callAndWeightedReduce(const mx::array& x, const mx::array& indices,
                                          const mx::array& weights, bool fuseSortedReduction);

  std::shared_ptr<SwitchLinear> gateProj;
  std::shared_ptr<SwitchLinear> upProj;
  std::shared_ptr<SwitchLinear> downProj;
  int inputDims;
  int hiddenDims;
  int numExperts;
  SwitchActivation activation;
  std::optional<SwitchActivationProduct> activationProduct;

 private:
  // (outputs, inverse order when the rows were sorted by expert).
  std::pair<mx::array, std::optional<mx::array>> projectExperts(const mx::array& x,
                                                                const mx::array& indices);
};

// Gated expert MLP whose checkpoint stores gate and up as one "gate_up_proj" tensor (gate the
// first hiddenDims outputs, up the second).
class FusedGateUpSwitchGLU : public nn::Module {
 public:
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias = false);
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, SwitchActivation activation,
                       bool bias = false);
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts,
                       mx::array (*activation)(const mx::array&), bool bias = false)
      : FusedGateUpSwitchGLU(inputDims, hiddenDims, numExperts, SwitchActivation(activation),
                             bias) {}

  virtual mx::array operator()(const mx::array& x, const mx::array& indices);

  std::shared_ptr<SwitchLinear> gateUpProj;
  std::shared_ptr<SwitchLinear> downProj;
  int inputDims;
  int hiddenDims;
  int numExperts;
  SwitchActivation activation;
  std::optional<SwitchActivationProduct> activationProduct;
};

// (rows in expert order [N·K, 1, D], sorted indices [N·K], inverse order [N·K]) for x
// [..., 1, 1, D] and indices [..., K].
std::tuple<mx::array, mx::array, mx::array> gatherSort(const mx::array& x,
                                                       const mx::array& indices);
// Rows of x back in token order; axis 0 unflattened into shape when given.
mx::array scatterUnsort(const mx::array& x, const mx::array& invOrder,
                        const std::optional<mx::Shape>& shape = std::nullopt);
// sortedOutputs [N·8, F] bfloat16 (F a multiple of 64), inverseOrder [N·8] uint32, weights
// [N, 8] bfloat16 (N >= 8) -> [N, F] bfloat16: every product rounded to bfloat16 and added in
// bfloat16 in slot order. Arguments outside these conditions stop the process.
mx::array weightedExpertUnsort(const mx::array& sortedOutputs, const mx::array& inverseOrder,
                               const mx::array& weights);

// silu(a) · b, compiled shapeless once for the process.
mx::array compiledSiluProduct(const mx::array& a, const mx::array& b);
// sum over axis -2 of y · expand_dims(w, -1), compiled shapeless once for the process; with one
// expert (that axis of size one) the product alone, which the sum equals.
mx::array weightedExpertSum(const mx::array& y, const mx::array& w);

}  // namespace VantrelCommon
