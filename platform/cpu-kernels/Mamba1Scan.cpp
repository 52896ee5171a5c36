/*
 * Checks the arguments of a selective scan and wraps them in a lazy two-output node, whose
 * evaluation hands the state rows to the active kernel table. The entry function does the checking
 * and returns nothing on a mismatch, so evaluation reads shapes and types without testing them
 * again. Evaluation fills one argument record, then queues a task that adds the input pointers and
 * splits the rows over the shared worker team. Both halves rely on one input order: u, delta, a,
 * b, c, d, then the optional state.
 */
#include "cpu-kernels/Mamba1Scan.h"

#include <mlx/backend/cpu/encoder.h>

#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class Mamba1ScanPrimitive : public KernelPrimitive {
 public:
  using KernelPrimitive::KernelPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& u = inputs[0];
    // The state is the seventh input when given, so the input count alone tells whether there is
    // one; without it the kernel gets a null state and starts from zeros.
    const bool hasState = inputs.size() > 6;
    auto& encoder = begin(inputs, outputs);
    Mamba1ScanRows args;
    args.uType = elementType(u.dtype());
    args.aType = elementType(inputs[2].dtype());
    args.dType = elementType(inputs[5].dtype());
    if (hasState) args.stateInType = elementType(inputs[6].dtype());
    args.stateType = elementType(outputs[1].dtype());
    args.y = outputs[0].data<void>();
    args.newState = outputs[1].data<void>();
    args.T = u.shape(1);
    args.I = u.shape(2);
    args.N = inputs[2].shape(1);
    // A state row is one channel of one batch entry, r = b·I + i: with B = 2 and I = 1536 there
    // are 3072 rows to share out. Time is not split, since each position needs the state of the
    // one before.
    const std::int64_t rows = static_cast<std::int64_t>(u.shape(0)) * args.I;
    std::vector<ContiguousInput> in;
    in.reserve(inputs.size());
    for (const auto& a : inputs) in.emplace_back(a);
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      Mamba1ScanRows a = args;
      a.u = in[0].data();
      a.delta = in[1].data();
      a.a = in[2].data();
      a.b = in[3].data();
      a.c = in[4].data();
      a.d = in[5].data();
      a.state = hasState ? in[6].data() : nullptr;
      // The second argument grows with the T·N state updates of one row: T = 512 and N = 16 give
      // 32768.
      WorkerTeam::shared().parallelRanges(
          rows, 4 * static_cast<std::int64_t>(a.T) * a.N,
          [&](std::int64_t r0, std::int64_t r1) { table.mamba1Scan(a, r0, r1); });
    });
  }

  const char* name() const override { return "CpuMamba1Scan"; }
  // The node has no settings of its own; what varies lies in its inputs.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

std::optional<std::pair<mx::array, mx::array>> mamba1Scan(const mx::array& u,
                                                          const mx::array& delta,
                                                          const mx::array& a, const mx::array& b,
                                                          const mx::array& c, const mx::array& d,
                                                          const std::optional<mx::array>& state,
                                                          Composition composition) {
  for (const mx::array* x : {&u, &a, &d})
    if (!isKernelFloat(x->dtype())) return std::nullopt;
  if (state && !isKernelFloat(state->dtype())) return std::nullopt;
  // These four share the single uType of the argument record, so their types must be equal; a, d
  // and the state each have their own type field.
  if (delta.dtype() != u.dtype() || b.dtype() != u.dtype() || c.dtype() != u.dtype())
    return std::nullopt;
  // The size test also rules out a zero B, T or I.
  if (u.ndim() != 3 || u.size() == 0 || delta.shape() != u.shape()) return std::nullopt;
  const int B = u.shape(0), T = u.shape(1), I = u.shape(2);
  if (a.ndim() != 2 || a.shape(0) != I) return std::nullopt;
  const int N = a.shape(1);
  if (N < 1 || N > kMaxMamba1State) return std::nullopt;
  if (b.shape() != mx::Shape{B, T, N} || c.shape() != b.shape() || d.shape() != mx::Shape{I})
    return std::nullopt;
  if (state && state->shape() != mx::Shape{B, I, N}) return std::nullopt;
  std::vector<mx::array> inputs = {u, delta, a, b, c, d};
  if (state) inputs.push_back(*state);
  // The last state takes u's type even if the incoming state has another, which is why the record
  // keeps stateInType and stateType apart.
  auto outputs = mx::array::make_arrays(
      {u.shape(), {B, I, N}}, {u.dtype(), u.dtype()},
      std::make_shared<Mamba1ScanPrimitive>(cpuStream(), std::move(composition)), inputs);
  return std::pair{outputs[0], outputs[1]};
}

}  // namespace cpu_kernels
