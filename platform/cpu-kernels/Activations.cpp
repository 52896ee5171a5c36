/*
 * Builds lazily evaluated arrays that apply an activation elementwise, alone or with a second
 * operand. The two entry points reject what the kernels do not take, so the primitive runs on
 * checked inputs. When the array is evaluated, eval_cpu collects pointers and the active kernel
 * table, then queues a task in which the worker team runs the kernel over ranges of elements.
 */
#include "cpu-kernels/Activations.h"

#include <mlx/backend/cpu/encoder.h>

#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class ActivationPrimitive : public KernelPrimitive {
 public:
  ActivationPrimitive(mx::Stream stream, Composition composition, Activation kind)
      : KernelPrimitive(stream, std::move(composition)), kind_(kind) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    mx::array& out = outputs[0];
    auto& encoder = begin(inputs, outputs);
    ContiguousInput x(inputs[0]);
    std::optional<ContiguousInput> up;
    // Only the gated form has a second input; without it `up` stays null in the task.
    if (inputs.size() > 1) up.emplace(inputs[1]);
    ActivationSpan args;
    args.out = out.data<void>();
    args.type = elementType(out.dtype());
    args.activation = kind_;
    const auto count = static_cast<std::int64_t>(out.size());
    const KernelTable& table = activeKernels();
    // Captured by value, since eval_cpu's locals may be gone when the queued task runs.
    encoder.dispatch([=]() mutable {
      const profile::Scope scope(ProfileKind::activations);
      ActivationSpan a = args;
      a.x = x.data();
      a.up = up ? up->data() : nullptr;
      // Ranges in whole vectors of 16 lanes, so that only the last one has a tail.
      const std::int64_t blocks = (count + 15) / 16;
      WorkerTeam::shared().parallelRanges(blocks, 16 * 8, [&](std::int64_t b0, std::int64_t b1) {
        // For 40 elements there are 3 blocks, and the last range ends at 40 instead of 48.
        table.activation(a, b0 * 16, b1 * 16 < count ? b1 * 16 : count);
      });
    });
  }

  const char* name() const override { return "CpuActivation"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast is unchecked: `other` must be of this class.
    return kind_ == static_cast<const ActivationPrimitive&>(other).kind_;
  }

 private:
  Activation kind_;
};

}  // namespace

std::optional<mx::array> activation(const mx::array& x, Activation kind, Composition composition) {
  if (!isKernelFloat(x.dtype()) || x.size() == 0) return std::nullopt;
  return mx::array(x.shape(), x.dtype(),
                   std::make_shared<ActivationPrimitive>(cpuStream(), std::move(composition), kind),
                   {x});
}

std::optional<mx::array> gatedActivation(const mx::array& x, const mx::array& up, Activation kind,
                                         Composition composition) {
  if (!isKernelFloat(x.dtype()) || x.dtype() != up.dtype() || x.shape() != up.shape() ||
      x.size() == 0)
    return std::nullopt;
  return mx::array(x.shape(), x.dtype(),
                   std::make_shared<ActivationPrimitive>(cpuStream(), std::move(composition), kind),
                   {x, up});
}

}  // namespace cpu_kernels
