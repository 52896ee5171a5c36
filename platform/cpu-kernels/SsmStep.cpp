/*
 * Advances a state-space recurrence by one position. ssmStep validates seven arrays and returns
 * two lazy ones, the output and the new state, that come from one primitive. Its evaluation reads
 * the inputs by their fixed order, x, aLog, b, c, d, dt, state, so the list built in ssmStep and
 * the indices in eval_cpu must change together. The state rows are shared out over the worker
 * team.
 */
#include "cpu-kernels/SsmStep.h"

#include <mlx/backend/cpu/encoder.h>

#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class SsmStepPrimitive : public KernelPrimitive {
 public:
  using KernelPrimitive::KernelPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    const mx::array& state = inputs[6];
    auto& encoder = begin(inputs, outputs);
    SsmStepRows args;
    args.xType = elementType(x.dtype());
    args.aLogType = elementType(inputs[1].dtype());
    args.bcType = elementType(inputs[2].dtype());
    args.dType = elementType(inputs[4].dtype());
    args.stateType = elementType(state.dtype());
    args.out = outputs[0].data<void>();
    args.newState = outputs[1].data<void>();
    args.H = x.shape(2);
    // Heads per group, not the number of groups that ssmStep calls G: 24 heads over 2 groups give
    // 12, so head 13 reads group 13 / 12 = 1.
    args.G = x.shape(2) / inputs[2].shape(2);
    args.Dh = x.shape(3);
    args.N = state.shape(3);
    // One row for each batch entry, head and head channel, each with N state values: B = 1, H = 24
    // and Dh = 64 make 1536 rows.
    const std::int64_t rows = static_cast<std::int64_t>(x.shape(0)) * args.H * args.Dh;
    std::vector<ContiguousInput> in;
    in.reserve(inputs.size());
    for (const auto& a : inputs) in.emplace_back(a);
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      SsmStepRows a = args;
      a.x = in[0].data();
      a.aLog = in[1].data();
      a.b = in[2].data();
      a.c = in[3].data();
      a.d = in[4].data();
      // The cast holds because ssmStep accepts dt in float32 only.
      a.dt = static_cast<const float*>(in[5].data());
      a.state = in[6].data();
      WorkerTeam::shared().parallelRanges(
          rows, 3 * static_cast<std::int64_t>(a.N),
          [&](std::int64_t r0, std::int64_t r1) { table.ssmStep(a, r0, r1); });
    });
  }

  const char* name() const override { return "CpuSsmStep"; }
  // Nothing but the inputs determines the result, so there is no setting to compare.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

std::optional<std::pair<mx::array, mx::array>> ssmStep(const mx::array& x, const mx::array& aLog,
                                                       const mx::array& b, const mx::array& c,
                                                       const mx::array& d, const mx::array& dt,
                                                       const mx::array& state,
                                                       Composition composition) {
  // dt is left out of this list because it faces the stricter float32 test below.
  for (const mx::array* a : {&x, &aLog, &b, &c, &d, &state})
    if (!isKernelFloat(a->dtype())) return std::nullopt;
  // b and c are described to the kernel by one shared type, so they may not differ.
  if (b.dtype() != c.dtype() || dt.dtype() != mx::float32) return std::nullopt;
  if (x.ndim() != 4 || x.shape(1) != 1 || x.size() == 0) return std::nullopt;
  const int B = x.shape(0), H = x.shape(2), Dh = x.shape(3);
  if (b.ndim() != 4 || b.shape() != c.shape() || b.shape(0) != B || b.shape(1) != 1)
    return std::nullopt;
  const int G = b.shape(2), N = b.shape(3);
  // G < 1 is tested first, which keeps the remainder from dividing by zero.
  if (G < 1 || H % G != 0 || N < 1) return std::nullopt;
  if (aLog.shape() != mx::Shape{H} || d.shape() != mx::Shape{H} || dt.shape() != mx::Shape{B, 1, H})
    return std::nullopt;
  if (state.shape() != mx::Shape{B, H, Dh, N}) return std::nullopt;
  auto outputs = mx::array::make_arrays(
      {x.shape(), state.shape()}, {x.dtype(), state.dtype()},
      std::make_shared<SsmStepPrimitive>(cpuStream(), std::move(composition)),
      {x, aLog, b, c, d, dt, state});
  return std::pair{outputs[0], outputs[1]};
}

}  // namespace cpu_kernels
