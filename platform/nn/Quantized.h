#pragma once

// Quantization of layers: the protocol of layers that can build their quantized form, the
// marker of layers that already are quantized, and quantization of a module tree by predicate.

#include <mlx/primitives.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cpu-kernels/Matmul.h"
#include "nn/Module.h"

namespace nn {

using QuantizationMode = mx::QuantizationMode;

// "affine", "mxfp4", "mxfp8", "nvfp4".
std::string quantizationModeName(QuantizationMode mode);
// The mode named by text, or none for any other text.
std::optional<QuantizationMode> quantizationMode(const std::string& name);

// Affine quantization stores biases beside its scales; the float modes store none.
bool hasQuantizationBiases(QuantizationMode mode);
// Element type of the scales: float32 placeholders for affine, uint8 exponents for the float
// modes.
mx::Dtype quantizationScalesDtype(QuantizationMode mode);
// The width itself when groups and 32-bit words divide it exactly; else std::invalid_argument.
int checkedQuantizedWidth(int width, int groupSize, int bits);

// Group size, bits and mode of one quantization.
struct QuantizationSpec {
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::Affine;
};

// Why the array framework cannot quantize with this group size and bits in this mode (affine:
// groups of 32, 64 or 128 and 2, 3, 4, 5, 6 or 8 bits; mxfp4 32/4; mxfp8 32/8; nvfp4 16/4), or
// nothing when it can. The framework itself divides by the group size before it checks it.
std::optional<std::string> unsupportedQuantization(int groupSize, int bits, QuantizationMode mode);

// The default group size and bits of a mode when none are given (affine 64/4, mxfp4 32/4,
// mxfp8 32/8, nvfp4 16/4).
QuantizationSpec defaultQuantizationSpec(QuantizationMode mode);

// A layer that can return its quantized replacement.
class Quantizable {
 public:
  virtual ~Quantizable() = default;
  virtual std::shared_ptr<Module> toQuantized(int groupSize, int bits,
                                              QuantizationMode mode = QuantizationMode::Affine) = 0;
};

// A layer that already holds quantized weights.
class Quantized {
 public:
  virtual ~Quantized() = default;
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual QuantizationMode mode() const = 0;
};

// x @ dequantize(w)^T (or x @ dequantize(w) without transpose) as quantized_matmul computes it,
// with the result in x's type. Half-precision inputs are multiplied in float32: MLX's CPU kernel
// accumulates them in their own precision (relative errors near 1e-1 on 2048-wide rows) and runs
// several times slower.
// Affine products run on the CPU kernels (platform/cpu-kernels), which compute the same; the
// forms only the kernels take (kernelOnlyQuantization) go through their dequantized weight
// where the kernels decline.
mx::array quantizedMatmul(const mx::array& x, const mx::array& w, const mx::array& scales,
                          const std::optional<mx::array>& biases, int groupSize, int bits,
                          QuantizationMode mode, bool transpose = true);
// What is added to a product: a bias [N] and a residual of the product's shape.
using ProductTerms = cpu_kernels::ProductTerms;
// y plus the terms, as separate operations: the bias first, then the residual (residual + y).
mx::array addTerms(const mx::array& y, const ProductTerms& terms);
// The quantized product plus the terms, in one operation on the kernels.
mx::array quantizedLinear(const mx::array& x, const mx::array& w, const mx::array& scales,
                          const std::optional<mx::array>& biases, int groupSize, int bits,
                          QuantizationMode mode, const ProductTerms& terms, bool transpose = true);

// The standard single-layer quantization: the Quantizable layer's replacement, nothing for a
// layer that is already Quantized or cannot be quantized.
std::shared_ptr<Module> quantizeSingle(Module& layer, int groupSize, int bits,
                                       QuantizationMode mode = QuantizationMode::Affine);

using QuantizeFilter =
    std::function<std::optional<QuantizationSpec>(const std::string& path, Module& module)>;
using QuantizeApply =
    std::function<std::shared_ptr<Module>(Module& module, const QuantizationSpec&)>;

// Replaces every leaf module for which filter answers a specification by apply's result (by
// default quantizeSingle); layers already quantized and layers apply declines stay as they are.
// Leaves are visited in the order of leafModules(). A specification the framework cannot
// quantize with (for Linear layers: nor the kernels, kernelOnlyQuantization) throws
// std::invalid_argument before any layer is replaced.
void quantize(Module& model, const QuantizeFilter& filter, const QuantizeApply& apply = {});

// The same with one specification for every leaf the predicate accepts. Without a predicate:
// every Quantizable leaf whose weight's last axis groupSize divides.
void quantize(Module& model, int groupSize, int bits,
              QuantizationMode mode = QuantizationMode::Affine,
              const std::function<bool(const std::string& path, Module& module)>& filter = {});

}  // namespace nn
