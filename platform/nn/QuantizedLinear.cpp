/*
 * Holds a linear layer's weight as codes packed into 32-bit words, and multiplies by it or turns
 * it back into floats. A float weight is first quantized into a list of arrays, which the list
 * constructor unpacks for the constructor that takes ready arrays. That one and the placeholder
 * constructor both finish in registerQuantized. The group size, bit width and mode must describe
 * how the words were packed, because the product, the shape and the dequantized weight are worked
 * out from them.
 */
#include "nn/QuantizedLinear.h"

#include <mlx/mlx.h>

#include "nn/KernelQuantization.h"

namespace nn {

// For 64 inputs at 4 bits a row takes 64·4/32 = 8 words, and a group size of 64 gives it one
// scale. checkedQuantizedWidth is called in the base initialiser, so it runs before the division
// by groupSize that shapes scales.
QuantizedLinear::QuantizedLinear(int inputDimensions, int outputDimensions, bool hasBias,
                                 int groupSize, int bits, QuantizationMode mode)
    : Linear(mx::zeros({outputDimensions,
                        checkedQuantizedWidth(inputDimensions, groupSize, bits) * bits / 32},
                       mx::uint32),
             hasBias ? std::optional<mx::array>(mx::zeros({outputDimensions}, mx::float32))
                     : std::nullopt),
      scales(mx::zeros({outputDimensions, inputDimensions / groupSize},
                       quantizationScalesDtype(mode))),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  // The forms only the kernels multiply are signed codes, without biases.
  if (hasQuantizationBiases(mode) && !kernelOnlyQuantization(groupSize, bits, mode))
    biases = mx::zeros({outputDimensions, inputDimensions / groupSize}, mx::float32);
  registerQuantized();
}

QuantizedLinear::QuantizedLinear(const mx::array& w, std::optional<mx::array> b, int groupSize,
                                 int bits, QuantizationMode mode)
    : QuantizedLinear(kernelOnlyQuantization(groupSize, bits, mode)
                          ? signedQuantize(w, groupSize, bits)
                          : mx::quantize(w, groupSize, bits, quantizationModeName(mode)),
                      std::move(b), groupSize, bits, mode) {}

// Needs at least the packed weight and the scales. A list of two leaves biases empty.
QuantizedLinear::QuantizedLinear(std::vector<mx::array> q, std::optional<mx::array> b,
                                 int groupSize, int bits, QuantizationMode mode)
    : QuantizedLinear(q[0], std::move(b), q[1],
                      q.size() > 2 ? std::optional<mx::array>(q[2]) : std::nullopt, groupSize, bits,
                      mode) {}

// b is the bias added to the output, zb the biases of the quantization groups. The shapes are
// taken as given, without comparing them with groupSize and bits.
QuantizedLinear::QuantizedLinear(mx::array w, std::optional<mx::array> b, mx::array s,
                                 std::optional<mx::array> zb, int groupSize, int bits,
                                 QuantizationMode mode)
    : Linear(std::move(w), std::move(b)),
      scales(std::move(s)),
      biases(std::move(zb)),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  registerQuantized();
}

void QuantizedLinear::registerQuantized() {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze(false);
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::from(const Linear& linear, int groupSize,
                                                       int bits, QuantizationMode mode) {
  auto q = std::make_shared<QuantizedLinear>(linear.weight, linear.bias, groupSize, bits, mode);
  // The constructors take no training flag, so it is carried over here.
  q->train(linear.training());
  return q;
}

mx::array QuantizedLinear::operator()(const mx::array& x) {
  return quantizedLinear(x, weight, scales, biases, groupSize_, bits_, mode_, {bias, std::nullopt});
}

// The residual travels in the same call as the bias, giving residual + x·Wᵀ + bias.
mx::array QuantizedLinear::withResidual(const mx::array& x, const mx::array& residual) {
  return quantizedLinear(x, weight, scales, biases, groupSize_, bits_, mode_, {bias, residual});
}

std::shared_ptr<Module> QuantizedLinear::toQuantized(int, int, QuantizationMode) {
  return nullptr;
}

// Undoes the packing to report float dimensions: 8 words per row at 4 bits are 8·32/4 = 64 inputs.
std::pair<int, int> QuantizedLinear::shape() const {
  return {weight.shape(0), weight.shape(1) * 32 / bits_};
}

mx::array QuantizedLinear::dequantizedWeight() const {
  // Whether biases are stored takes part in the choice, since signed codes come without them.
  if (kernelOnlyCodes(groupSize_, bits_, mode_, biases.has_value()))
    return affineDequantize(weight, scales, biases, groupSize_, bits_);
  return mx::dequantize(weight, scales, biases, groupSize_, bits_, quantizationModeName(mode_));
}

}  // namespace nn
