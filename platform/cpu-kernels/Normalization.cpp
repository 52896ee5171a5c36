/*
 * Turns a normalization request into a lazy framework array whose primitive runs row kernels over
 * the last axis. Both public functions go through one helper, which checks the arguments, promotes
 * the output type and lists the inputs; they differ only in a flag and in the bias. On evaluation
 * the primitive finds the parameters by position, so its presence flags must agree with the order
 * in which the helper listed them. The rows are then split over the worker team inside a task
 * given to the CPU encoder.
 */
#include "cpu-kernels/Normalization.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class NormPrimitive : public KernelPrimitive {
 public:
  NormPrimitive(mx::Stream stream, Composition composition, bool layer, bool hasWeight,
                bool hasBias, float eps)
      : KernelPrimitive(stream, std::move(composition)),
        layer_(layer),
        hasWeight_(hasWeight),
        hasBias_(hasBias),
        eps_(eps) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    mx::array& out = outputs[0];
    auto& encoder = begin(inputs, outputs);
    const int D = x.shape(-1);
    const std::int64_t rows = static_cast<std::int64_t>(x.size()) / D;
    RowInput xRows(x);
    std::optional<ContiguousInput> weight, bias;
    if (hasWeight_) weight.emplace(inputs[1]);
    // The bias follows the weight if there is one: input 2 with a weight, input 1 without, as
    // norm() pushes them.
    if (hasBias_) bias.emplace(inputs[hasWeight_ ? 2 : 1]);
    NormRows args;
    args.xType = elementType(x.dtype());
    // One type describes both parameters because norm() refuses a weight and a bias of different
    // types. Without parameters, float32 merely fills the field.
    args.paramType = inputs.size() > 1 ? elementType(inputs[1].dtype()) : ElementType::float32;
    args.out = out.data<void>();
    args.outType = elementType(out.dtype());
    args.outStride = D;
    args.D = D;
    args.eps = eps_;
    const bool layer = layer_;
    const KernelTable& table = activeKernels();
    // The task holds its own copies because the encoder may run it after eval_cpu has returned;
    // the input pointers are resolved only then.
    encoder.dispatch([=]() mutable {
      const profile::Scope scope(ProfileKind::norms);
      NormRows a = args;
      a.x = xRows.data();
      a.xStride = xRows.stride();
      a.weight = weight ? weight->data() : nullptr;
      a.bias = bias ? bias->data() : nullptr;
      WorkerTeam::shared().parallelRanges(rows, D, [&](std::int64_t r0, std::int64_t r1) {
        (layer ? table.layerNorm : table.rmsNorm)(a, r0, r1);
      });
    });
  }

  const char* name() const override { return layer_ ? "CpuLayerNorm" : "CpuRMSNorm"; }
  // The cast holds only for another NormPrimitive, so the caller must have compared the
  // primitives' types first.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const NormPrimitive&>(other);
    return layer_ == o.layer_ && hasWeight_ == o.hasWeight_ && hasBias_ == o.hasBias_ &&
           eps_ == o.eps_;
  }

 private:
  bool layer_;
  bool hasWeight_;
  bool hasBias_;
  float eps_;
};

bool fitsLastAxis(const std::optional<mx::array>& p, const mx::array& x) {
  return !p || (isKernelFloat(p->dtype()) && p->ndim() == 1 && p->shape(0) == x.shape(-1));
}

std::optional<mx::array> norm(const mx::array& x, const std::optional<mx::array>& weight,
                              const std::optional<mx::array>& bias, float eps, bool layer,
                              Composition composition) {
  // The rank is tested before fitsLastAxis reads the last axis, and an empty x is refused because
  // eval_cpu divides by D.
  if (!isKernelFloat(x.dtype()) || x.ndim() < 1 || x.size() == 0 || !fitsLastAxis(weight, x) ||
      !fitsLastAxis(bias, x))
    return std::nullopt;
  if (weight && bias && weight->dtype() != bias->dtype()) return std::nullopt;
  mx::Dtype outType = x.dtype();
  std::vector<mx::array> inputs = {x};
  // The output type widens with each parameter: a bfloat16 x with a float32 weight gives a float32
  // result.
  if (weight) {
    outType = mx::promote_types(outType, weight->dtype());
    inputs.push_back(*weight);
  }
  if (bias) {
    outType = mx::promote_types(outType, bias->dtype());
    inputs.push_back(*bias);
  }
  return mx::array(x.shape(), outType,
                   std::make_shared<NormPrimitive>(cpuStream(), std::move(composition), layer,
                                                   weight.has_value(), bias.has_value(), eps),
                   std::move(inputs));
}

}  // namespace

std::optional<mx::array> rmsNorm(const mx::array& x, const std::optional<mx::array>& weight,
                                 float eps, Composition composition) {
  return norm(x, weight, std::nullopt, eps, false, std::move(composition));
}

std::optional<mx::array> layerNorm(const mx::array& x, const std::optional<mx::array>& weight,
                                   const std::optional<mx::array>& bias, float eps,
                                   Composition composition) {
  return norm(x, weight, bias, eps, true, std::move(composition));
}

}  // namespace cpu_kernels
