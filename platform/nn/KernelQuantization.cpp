/*
 * Sorts out which quantized forms need the CPU kernels, and packs and unpacks codes with plain
 * framework operations. Both directions pass through an array of single bits: signedQuantize
 * splits codes into bits and regroups them by 32, and affineDequantize splits words and regroups
 * by code width, so a code may straddle two words. The two must keep the same bit order, lowest
 * bit first.
 */
#include "nn/KernelQuantization.h"

#include <mlx/mlx.h>

#include <vector>

#include "cpu-kernels/Matmul.h"

namespace nn {

namespace {

// 0, 1, …, n − 1 as uint32 [n].
mx::array positions(int n) {
  return mx::arange(0, n, 1, mx::uint32);
}

}  // namespace

bool kernelOnlyQuantization(int groupSize, int bits, QuantizationMode mode) {
  // Groups of 16, which the framework does not take, with biases or as signed codes.
  return mode == QuantizationMode::Affine && groupSize == 16 &&
         cpu_kernels::supportedQuantization(groupSize, bits);
}

bool kernelOnlyCodes(int groupSize, int bits, QuantizationMode mode, bool biases) {
  return kernelOnlyQuantization(groupSize, bits, mode) ||
         (mode == QuantizationMode::Affine && !biases);
}

std::optional<std::string> unsupportedLinearQuantization(int groupSize, int bits,
                                                         QuantizationMode mode) {
  if (kernelOnlyQuantization(groupSize, bits, mode)) return std::nullopt;
  // Asked only after the kernel form has been accepted, because the framework's own check knows
  // nothing of groups of 16.
  auto problem = unsupportedQuantization(groupSize, bits, mode);
  if (problem && mode == QuantizationMode::Affine)
    *problem += " (or, for linear layers, groups of 16 at 6 or 8 bits)";
  return problem;
}

std::vector<mx::array> signedQuantize(const mx::array& w, int groupSize, int bits) {
  mx::Shape grouped = w.shape();
  const int K = grouped.back();
  grouped.back() = K / groupSize;
  grouped.push_back(groupSize);
  const mx::array groups = mx::reshape(mx::astype(w, mx::float32), grouped);
  // At 6 bits the offset is 32. A group whose largest magnitude is 3.1 gets scale 3.1 / 31 = 0.1,
  // so 3.1 becomes code 63, 0 becomes 32 and -3.1 becomes 1.
  const float offset = static_cast<float>(1 << (bits - 1));
  const mx::array largest = mx::max(mx::abs(groups), -1, true);
  // A group of zeros takes scale 1: its codes all stand for 0.
  const mx::array scales =
      mx::where(mx::greater(largest, mx::array(0.0f)),
                mx::divide(largest, mx::array(offset - 1.0f)), mx::array(1.0f));
  const mx::array codes = mx::astype(mx::add(mx::clip(mx::round(mx::divide(groups, scales)),
                                                      mx::array(-offset), mx::array(offset - 1.0f)),
                                             mx::array(offset)),
                                     mx::uint32);
  // The codes' bits in stream order, then 32 of them to a word.
  mx::Shape flat = w.shape();
  // With K = 16 at 6 bits a row has 96 bits and fills 3 words. The reshapes need K·bits to be a
  // multiple of 32.
  flat.back() = K * bits;
  mx::Shape words = w.shape();
  words.back() = K * bits / 32;
  words.push_back(32);
  const mx::array streamBits =
      mx::reshape(mx::bitwise_and(mx::right_shift(mx::expand_dims(codes, -1), positions(bits)),
                                  mx::array(1u, mx::uint32)),
                  flat);
  // Each bit is shifted to a place of its own, so the sum has no carries and equals a bitwise or.
  const mx::array packed = mx::astype(
      mx::sum(mx::left_shift(mx::reshape(streamBits, words), positions(32)), -1), mx::uint32);
  mx::Shape scaleShape = w.shape();
  scaleShape.back() = K / groupSize;
  return {packed, mx::reshape(scales, scaleShape)};
}

mx::array affineDequantize(const mx::array& codes, const mx::array& scales,
                           const std::optional<mx::array>& biases, int groupSize, int bits) {
  mx::Shape valueBits = codes.shape();
  // Recovers the row length from the packed width: 3 words at 6 bits give 3·32 / 6 = 16 codes.
  const int K = valueBits.back() * 32 / bits;
  valueBits.back() = K;
  valueBits.push_back(bits);
  const mx::array streamBits = mx::bitwise_and(
      mx::right_shift(mx::expand_dims(codes, -1), positions(32)), mx::array(1u, mx::uint32));
  const mx::array values =
      mx::sum(mx::left_shift(mx::reshape(streamBits, valueBits), positions(bits)), -1);
  mx::Shape grouped = scales.shape();
  grouped.push_back(groupSize);
  const mx::array wideScales = mx::expand_dims(mx::astype(scales, mx::float32), -1);
  // Signed codes become the ordinary scale·code + bias form with a bias of -2^(bits - 1) scales.
  // At 6 bits and scale 0.1 that is -3.2, so code 63 gives 6.3 - 3.2 = 3.1.
  const mx::array wideBiases =
      biases ? mx::expand_dims(mx::astype(*biases, mx::float32), -1)
             : mx::multiply(wideScales, mx::array(-static_cast<float>(1 << (bits - 1))));
  const mx::array product = mx::add(
      mx::multiply(mx::reshape(mx::astype(values, mx::float32), grouped), wideScales), wideBiases);
  mx::Shape shape = codes.shape();
  shape.back() = K;
  return mx::reshape(product, shape);
}

}  // namespace nn
