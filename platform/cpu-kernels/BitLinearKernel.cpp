/*
 * Multiplies rows of floats by a packed ternary weight matrix and one scale, as an MLX primitive.
 * bitlinearMatmul validates everything and throws on a mismatch, then calls the function held by
 * the shared manager, which makes the inputs contiguous and builds the primitive. On evaluation a
 * queued task widens the scale and, if needed, x to float32, and the worker team runs the kernel
 * over packed rows. The same product written in ordinary array operations goes along as the
 * primitive's composition.
 */
#include "cpu-kernels/BitLinearKernel.h"

#include <mlx/ops.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/KernelPrimitive.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

// The weights unpacked by array operations: float32 [outFeatures, in], row p + k·Q from the
// bits 2k of packed row p.
mx::array unpackedTernary(const mx::array& packed) {
  // A byte 0x92 holds, from its low bits up, the codes 2, 0, 1, 2, which become +1, −1, 0, +1 for
  // output rows p, p + Q, p + 2Q and p + 3Q. Joining the four parts along axis 0 gives that row
  // order.
  std::vector<mx::array> parts;
  for (int k = 0; k < 4; ++k) {
    auto codes = mx::bitwise_and(mx::right_shift(packed, mx::array(2 * k, mx::uint8)),
                                 mx::array(3, mx::uint8));
    parts.push_back(mx::subtract(mx::astype(codes, mx::float32), mx::array(1.0f)));
  }
  return mx::concatenate(parts, 0);
}

// Inputs x, packed weights, scale [1]: the product with the weights unpacked.
Composition composedProduct(bool invertWeightScales, mx::Dtype outType) {
  // Works in float32 throughout and converts once at the end, with the scale applied after the
  // sum.
  return [=](const std::vector<mx::array>& in) {
    const auto scale = mx::astype(in[2], mx::float32);
    auto y = mx::matmul(mx::astype(in[0], mx::float32), mx::transpose(unpackedTernary(in[1])));
    y = invertWeightScales ? mx::divide(y, scale) : mx::multiply(y, scale);
    return std::vector<mx::array>{mx::astype(y, outType)};
  };
}

// Inputs x [rows, in] (floating), packed weights uint8 [outFeatures / 4, in], weight scale [1]
// (floating); output [rows, outFeatures] in the scale's type.
class BitLinearMatmul : public KernelPrimitive {
 public:
  BitLinearMatmul(mx::Stream stream, bool invertWeightScales, mx::Dtype outType)
      : KernelPrimitive(stream, composedProduct(invertWeightScales, outType)),
        invertWeightScales_(invertWeightScales) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    auto& encoder = begin(inputs, outputs);
    const mx::array& x = inputs[0];
    const mx::array& s = inputs[2];
    TernaryProduct args;
    args.w = inputs[1].data<std::uint8_t>();
    args.M = x.shape(0);
    args.K = x.shape(1);
    args.Q = inputs[1].shape(0);
    args.out = outputs[0].data<void>();
    args.outType = elementType(outputs[0].dtype());
    const ElementType xType = elementType(x.dtype()), sType = elementType(s.dtype());
    // The data can be read as dense rows without strides because makeBitLinearKernel passes its
    // inputs through mx::contiguous.
    const void* xData = x.data<void>();
    const void* sData = s.data<void>();
    const bool invert = invertWeightScales_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      // Belongs to the thread running the task. The workers reach it through the pointer in args,
      // not by its name, which would mean a buffer of their own.
      thread_local std::vector<float> wide;
      float stored = 0.0f;
      table.widen(sData, sType, 1, &stored);
      // Inversion is settled here by one reciprocal, so the kernel only ever multiplies: a stored
      // 4 becomes 0.25.
      args.scale = invert ? 1.0f / stored : stored;
      if (xType == ElementType::float32) {
        args.x = static_cast<const float*>(xData);
      } else {
        wide.resize(static_cast<std::size_t>(args.M) * args.K);
        table.widen(xData, xType, static_cast<std::int64_t>(args.M) * args.K, wide.data());
        args.x = wide.data();
      }
      // A packed row stands for four output rows, hence the factor 4 in its work. Ranges of packed
      // rows never share an output row: with Q = 2, packed row 1 yields rows 1, 3, 5 and 7.
      WorkerTeam::shared().parallelRanges(args.Q, static_cast<std::int64_t>(args.M) * args.K * 4,
                                          [&](std::int64_t p0, std::int64_t p1) {
                                            table.ternaryProduct(args, static_cast<int>(p0),
                                                                 static_cast<int>(p1));
                                          });
    });
  }

  const char* name() const override { return "BitLinearMatmul"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    return invertWeightScales_ == static_cast<const BitLinearMatmul&>(other).invertWeightScales_;
  }

 private:
  bool invertWeightScales_;
};

void require(bool condition, const std::string& problem) {
  if (!condition) throw std::invalid_argument("bitlinear_matmul: " + problem);
}

}  // namespace

BitLinearKernelManager::Kernel makeBitLinearKernel() {
  return [](const mx::array& x, const mx::array& packedWeights, const mx::array& weightScale,
            bool invertWeightScales, int outFeatures) {
    // The output takes the scale's type, whatever the type of x.
    auto primitive =
        std::make_shared<BitLinearMatmul>(cpuStream(), invertWeightScales, weightScale.dtype());
    // The reshape lets a one-element scale of any rank arrive as [1].
    return mx::array(mx::Shape{x.shape(0), outFeatures}, weightScale.dtype(), std::move(primitive),
                     {mx::contiguous(x), mx::contiguous(packedWeights),
                      mx::contiguous(mx::reshape(weightScale, {-1}))});
  };
}

const BitLinearKernelManager& BitLinearKernelManager::shared() {
  // A function-local static is initialized once even when several threads arrive together.
  static const BitLinearKernelManager instance{makeBitLinearKernel()};
  return instance;
}

mx::array bitlinearMatmul(const mx::array& x, const mx::array& packedWeights,
                          const mx::array& weightScale, bool invertWeightScales, int outFeatures) {
  // The rank comes first because the width is read from axis 1 right after.
  require(x.ndim() == 2, "the input must be two-dimensional");
  require(isKernelFloat(x.dtype()), "the input must be float32, float16 or bfloat16");
  const int in = x.shape(1);
  require(in >= 4 && in % 4 == 0,
          "the input width must be a positive multiple of 4, got " + std::to_string(in));
  require(outFeatures >= 4 && outFeatures % 4 == 0,
          "the output width must be a positive multiple of 4, got " + std::to_string(outFeatures));
  require(packedWeights.dtype() == mx::uint8, "the packed weights must be uint8");
  // The rank test short-circuits the two shape reads that follow it.
  require(packedWeights.ndim() == 2 && packedWeights.shape(0) == outFeatures / 4 &&
              packedWeights.shape(1) == in,
          "the packed weights must have the shape [" + std::to_string(outFeatures / 4) + ", " +
              std::to_string(in) + "]");
  require(weightScale.size() == 1 && isKernelFloat(weightScale.dtype()),
          "the weight scale must be one float32, float16 or bfloat16 value");
  return BitLinearKernelManager::shared().bitlinearKernel(x, packedWeights, weightScale,
                                                          invertWeightScales, outFeatures);
}

}  // namespace cpu_kernels
