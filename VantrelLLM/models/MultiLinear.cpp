/*
 * Applies a separate matrix to each head in one batched product, in a float and a group-quantized
 * form. toQuantized() packs the float weight and returns a new module of the same dimensions,
 * whose call operator does the same product on the packed codes.
 */
#include "VantrelLLM/models/MultiLinear.h"

#include <mlx/mlx.h>

#include <cmath>

#include "nn/RandomKey.h"

namespace VantrelLLM {

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads)
    : MultiLinear(inputDims, outputDims, numHeads, [&] {
        // The bound shrinks as the inputs grow: 256 inputs give ±0.0625.
        const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
        return mx::random::uniform(-scale, scale, {numHeads, outputDims, inputDims}, mx::float32,
                                   nn::nextRandomKey());
      }()) {}

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads, mx::array weight)
    : inputDims(inputDims), outputDims(outputDims), numHeads(numHeads), weight(std::move(weight)) {
  registerParameter("weight", this->weight);
}

mx::array MultiLinear::operator()(const mx::array& x) {
  // Swapping the last two axes makes the weight [heads, in, out], so the product pairs head i of x
  // with matrix i and broadcasts over the leading axes.
  return mx::matmul(x, mx::swapaxes(weight, -1, -2));
}

std::shared_ptr<nn::Module> MultiLinear::toQuantized(int groupSize, int bits,
                                                     nn::QuantizationMode mode) {
  return std::make_shared<QuantizedMultiLinear>(*this, groupSize, bits, mode);
}

// Quantizes once and passes the pieces on, since both the base class and the fields need them.
// Groups run along inputDims, which must be a multiple of groupSize: 256 inputs in groups of 64
// give 4 scales per row.
QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& other, int groupSize, int bits,
                                           nn::QuantizationMode mode)
    : QuantizedMultiLinear(
          other, mx::quantize(other.weight, groupSize, bits, nn::quantizationModeName(mode)),
          groupSize, bits, mode) {}

// Expects the codes, the scales and, for modes that have them, the biases, in that order.
QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& other,
                                           std::vector<mx::array> quantized, int groupSize,
                                           int bits, nn::QuantizationMode mode)
    : MultiLinear(other.inputDims, other.outputDims, other.numHeads, quantized[0]),
      scales(quantized[1]),
      biases(quantized.size() > 2 ? std::optional<mx::array>(quantized[2]) : std::nullopt),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

mx::array QuantizedMultiLinear::operator()(const mx::array& x) {
  // The true flag multiplies by the transposed weight, matching the swapped axes of the float
  // version.
  return mx::quantized_matmul(x, weight, scales, biases, true, groupSize_, bits_,
                              nn::quantizationModeName(mode_));
}

std::shared_ptr<nn::Module> QuantizedMultiLinear::toQuantized(int, int, nn::QuantizationMode) {
  // Overrides the inherited conversion, which would quantize the packed codes as if they were
  // weights.
  return nullptr;
}

}  // namespace VantrelLLM
