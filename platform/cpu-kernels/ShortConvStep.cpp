/*
 * Runs one call of a depthwise convolution that carries its past inputs in a window. shortConvStep
 * checks the shapes and creates two lazy arrays, the output and the next window, which share one
 * primitive. Evaluating it fills both in a single task, with the channels split over the worker
 * team.
 */
#include "cpu-kernels/ShortConvStep.h"

#include <mlx/backend/cpu/encoder.h>

#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class ShortConvStepPrimitive : public KernelPrimitive {
 public:
  using KernelPrimitive::KernelPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[1];
    auto& encoder = begin(inputs, outputs);
    ShortConvRows args;
    args.xType = elementType(x.dtype());
    args.weightType = elementType(inputs[2].dtype());
    // Bias is the only optional input and comes last, so the number of inputs tells whether there
    // is one.
    if (inputs.size() > 3) args.biasType = elementType(inputs[3].dtype());
    args.out = outputs[0].data<void>();
    args.newWindow = outputs[1].data<void>();
    args.B = x.shape(0);
    args.L = x.shape(1);
    args.C = x.shape(2);
    // The tap count is not stored but follows from the window: 2 kept positions mean 3 taps.
    args.K = inputs[0].shape(1) + 1;
    std::vector<ContiguousInput> in;
    in.reserve(inputs.size());
    for (const auto& a : inputs) in.emplace_back(a);
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      ShortConvRows a = args;
      a.window = in[0].data();
      a.x = in[1].data();
      a.weight = in[2].data();
      if (in.size() > 3) a.bias = in[3].data();
      // Grows with the work of one channel: B = 1, L = 4 and K = 3 give 1 · 6 · 3 = 18.
      const std::int64_t perChannel = static_cast<std::int64_t>(a.B) * (a.L + a.K - 1) * a.K;
      WorkerTeam::shared().parallelRanges(
          a.C, perChannel, [&](std::int64_t c0, std::int64_t c1) { table.shortConv(a, c0, c1); });
    });
  }

  const char* name() const override { return "CpuShortConvStep"; }
  // The primitive has no settings of its own; sizes and types all come from the inputs.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

std::optional<std::pair<mx::array, mx::array>> shortConvStep(const mx::array& window,
                                                             const mx::array& x,
                                                             const mx::array& weight,
                                                             const std::optional<mx::array>& bias,
                                                             Composition composition) {
  // The window must share x's type because the kernel arguments carry a single type for both.
  if (!isKernelFloat(x.dtype()) || window.dtype() != x.dtype() || !isKernelFloat(weight.dtype()))
    return std::nullopt;
  if (bias && !isKernelFloat(bias->dtype())) return std::nullopt;
  if (x.ndim() != 3 || window.ndim() != 3 || x.size() == 0) return std::nullopt;
  const int B = x.shape(0), C = x.shape(2), K = window.shape(1) + 1;
  // K < 2 would mean a window without positions.
  if (K < 2 || K > kMaxShortConvTaps || window.shape(0) != B || window.shape(2) != C)
    return std::nullopt;
  // A trailing axis of 1 does not change the order of the elements, so both shapes reach the
  // kernel as the same contiguous data.
  if (weight.shape() != mx::Shape{C, K} && weight.shape() != mx::Shape{C, K, 1})
    return std::nullopt;
  if (bias && bias->shape() != mx::Shape{C}) return std::nullopt;
  std::vector<mx::array> inputs = {window, x, weight};
  if (bias) inputs.push_back(*bias);
  auto outputs = mx::array::make_arrays(
      {x.shape(), window.shape()}, {x.dtype(), x.dtype()},
      std::make_shared<ShortConvStepPrimitive>(cpuStream(), std::move(composition)), inputs);
  return std::pair{outputs[0], outputs[1]};
}

}  // namespace cpu_kernels
