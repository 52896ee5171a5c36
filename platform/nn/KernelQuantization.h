#pragma once

// Affine quantization in groups of 16, which the array framework neither quantizes nor
// multiplies: the CPU kernels read it (platform/cpu-kernels), and these framework operations
// quantize and dequantize it for the paths the kernels do not serve (gradients, merges of
// adapters, inputs of other types). Codes are packed as the framework packs them: one
// little-endian bit stream per row, 32-bit words. Without biases the codes are signed: a value
// is scale·(code − 2^(bits − 1)), 8 bits a weight at 6 bits with float32 scales (GGUF's Q6_K).

#include <mlx/array.h>

#include <optional>
#include <string>
#include <vector>

#include "nn/Quantized.h"

namespace nn {

// Whether this is a form that only the kernels multiply: affine, groups of 16, 6 or 8 bits.
bool kernelOnlyQuantization(int groupSize, int bits, QuantizationMode mode);
// Whether the framework can neither dequantize nor multiply these codes: a kernel-only form, or
// affine codes without biases (signed) in any group size. affineDequantize serves them.
bool kernelOnlyCodes(int groupSize, int bits, QuantizationMode mode, bool biases);

// Why quantized linear layers cannot hold this form: the framework's forms
// (unsupportedQuantization) and the kernel-only ones are held.
std::optional<std::string> unsupportedLinearQuantization(int groupSize, int bits,
                                                         QuantizationMode mode);

// w [..., K] (K a multiple of groupSize and of 32 / gcd(32, bits)) -> signed codes packed uint32
// [..., K·bits/32] and float32 scales [..., K/groupSize]: each group's scale its largest
// magnitude over 2^(bits − 1) − 1, each value its nearest code.
std::vector<mx::array> signedQuantize(const mx::array& w, int groupSize, int bits);

// The float32 values scale·code + bias of packed codes [..., K·bits/32], or without biases
// scale·(code − 2^(bits − 1)).
mx::array affineDequantize(const mx::array& codes, const mx::array& scales,
                           const std::optional<mx::array>& biases, int groupSize, int bits);

}  // namespace nn
