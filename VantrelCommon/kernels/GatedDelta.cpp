/*
 * Runs a gated delta recurrence over T steps: each step decays the state by a gate, corrects it
 * along the key towards the value, and reads the output with the query. gatedDeltaUpdate derives
 * the gate and beta, then picks one of two implementations. kernelPath checks shapes and builds a
 * lazy GatedDeltaStep primitive that carries blocks of state rows through the whole sequence in
 * raw loops. fallbackPath does the same steps with array operations, chunk by chunk, and accepts
 * more gate and mask layouts. Both return the outputs and the state after the last step, which the
 * next call can take as its starting state.
 */
#include "VantrelCommon/kernels/GatedDelta.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/kernels/CpuKernelDispatch.h"
#include "runtime/Fatal.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

using ArrayFunction = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

constexpr int kLanes = 32;    // one SIMD group of the kernel per state row
constexpr int kRowBlock = 8;  // state rows one work item carries through all steps
// Sequence steps per call of the chunk function: 40 steps run as 16, 16 and 8.
constexpr int kChunkSteps = 16;

std::string shapeText(const mx::Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

// Sum of 32 lane values in the order of a shuffle-down reduction (offsets 16, 8, 4, 2, 1).
inline float laneSum(std::array<float, kLanes>& lanes) {
  // Folds in place, so the lanes are spoiled afterwards and must be refilled before reuse. Float
  // addition is not associative, so changing the pairing changes the last bits of the result.
  for (int offset = kLanes / 2; offset > 0; offset /= 2) {
    for (int l = 0; l < offset; ++l) lanes[l] += lanes[l + offset];
  }
  return lanes[0];
}

// The row loops rely on Hv being a multiple of Hk and Dk a multiple of kLanes. gatedDeltaUpdate
// and kernelPath establish both before a primitive is built.
struct GatedDeltaDims {
  int B, T, Hk, Hv, Dk, Dv;
};

// The work of the "gated_delta_step" kernel for state rows [rowBegin, rowEnd) of one
// (batch, value head) pair n: every row stays in float32 for all steps, and each of the 32 lanes
// owns Dk / 32 consecutive key positions. Rows, k and q are held lane-interleaved (element
// j·32 + lane is key position lane·(Dk/32) + j) so that the 32 lanes run side by side.
template <typename InT>
void gatedDeltaRows(const InT* q, const InT* k, const InT* v, const float* g, const float* beta,
                    const float* stateIn, const bool* mask, InT* y, float* stateOut,
                    const GatedDeltaDims& d, int n, int rowBegin, int rowEnd) {
  // n counts value heads across the batch, and neighbouring value heads share a key head. With Hv
  // = 4 and Hk = 2, n = 6 is batch 1, value head 2, which reads key head 1.
  const int b = n / d.Hv;
  const int h = n % d.Hv;
  const int hk = h / (d.Hv / d.Hk);
  const int per = d.Dk / kLanes;
  const int rows = rowEnd - rowBegin;
  // With Dk = 64 each lane owns 2 positions, so key position 5 is offset 1 of lane 2 and lands at
  // 1 * 32 + 2 = 34.
  auto interleaved = [per](int i) { return (i % per) * kLanes + i / per; };
  std::vector<float> S(static_cast<std::size_t>(rows) * d.Dk);
  std::vector<float> kt(d.Dk);
  std::vector<float> qt(d.Dk);
  // Widened to 64 bits before multiplying, because the product of all state extents can exceed an
  // int.
  const std::int64_t stateBase = (static_cast<std::int64_t>(n) * d.Dv + rowBegin) * d.Dk;
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < d.Dk; ++i) {
      S[static_cast<std::size_t>(r) * d.Dk + interleaved(i)] =
          stateIn[stateBase + static_cast<std::int64_t>(r) * d.Dk + i];
    }
  }
  alignas(64) std::array<float, kLanes> sum{};
  alignas(64) std::array<float, kLanes> carry{};
  for (int t = 0; t < d.T; ++t) {
    // Flat index into [B, T, Hv], used directly for g and beta and scaled by Dv for v and y.
    const std::int64_t gi = (static_cast<std::int64_t>(b) * d.T + t) * d.Hv + h;
    InT* yRow = y + gi * d.Dv;
    // Skipping before the decay leaves the state exactly as it was. The output still has to be
    // written, since its buffer comes uninitialized from malloc.
    if (mask != nullptr && !mask[static_cast<std::int64_t>(b) * d.T + t]) {
      for (int r = 0; r < rows; ++r) yRow[rowBegin + r] = InT(0.0f);
      continue;
    }
    const std::int64_t ki = ((static_cast<std::int64_t>(b) * d.T + t) * d.Hk + hk) * d.Dk;
    for (int i = 0; i < d.Dk; ++i) {
      kt[interleaved(i)] = static_cast<float>(k[ki + i]);
      qt[interleaved(i)] = static_cast<float>(q[ki + i]);
    }
    const float gt = g[gi];
    const float bt = beta[gi];
    for (int r = 0; r < rows; ++r) {
      float* s = S.data() + static_cast<std::size_t>(r) * d.Dk;
      // Decay and dot product with k, Kahan-compensated per lane.
      sum.fill(0.0f);
      carry.fill(0.0f);
      for (int j = 0; j < per; ++j) {
        float* sj = s + j * kLanes;
        const float* kj = kt.data() + j * kLanes;
        for (int lane = 0; lane < kLanes; ++lane) {
          // The decay is stored before the product is taken, so the dot product sees the decayed
          // state and one pass over the row does both.
          sj[lane] = sj[lane] * gt;
          const float term = sj[lane] * kj[lane];
          const float yk = term - carry[lane];
          const float next = sum[lane] + yk;
          // What the rounded sum gained beyond yk; the next term is reduced by it. The grouping
          // matters: reassociating the expression algebraically would turn it into zero.
          carry[lane] = (next - sum[lane]) - yk;
          sum[lane] = next;
        }
      }
      const float kvMem = laneSum(sum);
      const float vi = static_cast<float>(v[gi * d.Dv + rowBegin + r]);
      // With a single non-zero key position, s = 2, g = 0.5, k = 1, v = 3, beta = 0.5 and q = 1,
      // the decayed state is 1, kvMem is 1 and delta is (3 - 1) * 0.5 = 1. The state becomes 2 and
      // the output is 2.
      const float delta = (vi - kvMem) * bt;
      // laneSum has folded the lanes in place, so they are cleared before the second dot product,
      // which runs without compensation.
      sum.fill(0.0f);
      for (int j = 0; j < per; ++j) {
        float* sj = s + j * kLanes;
        const float* kj = kt.data() + j * kLanes;
        const float* qj = qt.data() + j * kLanes;
        for (int lane = 0; lane < kLanes; ++lane) {
          // The correction goes in before the query reads the row, so the output of a step already
          // reflects that step's value.
          sj[lane] = sj[lane] + kj[lane] * delta;
          sum[lane] += sj[lane] * qj[lane];
        }
      }
      yRow[rowBegin + r] = InT(laneSum(sum));
    }
  }
  // The state is written back once, after all steps, in plain key order again.
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < d.Dk; ++i) {
      stateOut[stateBase + static_cast<std::int64_t>(r) * d.Dk + i] =
          S[static_cast<std::size_t>(r) * d.Dk + interleaved(i)];
    }
  }
}

// CPU form of the "gated_delta_step" kernel and its "_mask" variant. Inputs q, k, v (InT), g,
// beta (float32), state_in (float32), T (int32 scalar), and mask (bool [B, T]) when masked;
// outputs y [B, T, Hv, Dv] InT and state_out [B, Hv, Dv, Dk] float32. All row-contiguous.
class GatedDeltaStep : public mx::Primitive {
 public:
  GatedDeltaStep(mx::Stream stream, int Dk, int Dv, int Hk, int Hv, bool masked)
      : mx::Primitive(stream), Dk_(Dk), Dv_(Dv), Hk_(Hk), Hv_(Hv), masked_(masked) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (auto& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& out : outputs) encoder.set_output_array(out);
    const auto& q = inputs[0];
    // Batch and step counts come from q; the head counts and widths were fixed when the primitive
    // was built.
    GatedDeltaDims d{q.shape(0), q.shape(1), Hk_, Hv_, Dk_, Dv_};
    auto run = [&](auto tag) {
      using InT = decltype(tag);
      // The task outlives this call, so it captures raw pointers and the dimensions by value.
      // Input 7 exists only for a masked primitive; a null mask makes gatedDeltaRows treat every
      // step as active.
      encoder.dispatch([q = inputs[0].data<InT>(), k = inputs[1].data<InT>(),
                        v = inputs[2].data<InT>(), g = inputs[3].data<float>(),
                        beta = inputs[4].data<float>(), stateIn = inputs[5].data<float>(),
                        mask = masked_ ? inputs[7].data<bool>() : nullptr,
                        y = outputs[0].data<InT>(), stateOut = outputs[1].data<float>(), d] {
        // Rounded up to cover a partial last block: Dv = 20 gives 3 blocks with rows 0 to 8, 8 to
        // 16 and 16 to 20.
        const int blocks = (d.Dv + kRowBlock - 1) / kRowBlock;
        const std::size_t units = static_cast<std::size_t>(d.B) * d.Hv * blocks;
        // Rough cost of one unit, used to keep small jobs from being split too finely. One step
        // with Dk = 128 costs 1024, so minChunk is 65536 / 1024 = 64 units; long sequences come
        // down to 1.
        const std::size_t work =
            static_cast<std::size_t>(std::max(d.T, 1)) * kRowBlock * static_cast<std::size_t>(d.Dk);
        const std::size_t minChunk =
            std::max<std::size_t>(1, (1u << 16) / std::max<std::size_t>(work, 1));
        // Steps depend on each other only within a state row, and each unit owns its rows of y and
        // stateOut, so units can run in any order without locking.
        runtime::parallelFor(
            0, units,
            [&](std::size_t unit) {
              const int n = static_cast<int>(unit / blocks);
              const int block = static_cast<int>(unit % blocks);
              const int rowBegin = block * kRowBlock;
              const int rowEnd = std::min(d.Dv, rowBegin + kRowBlock);
              gatedDeltaRows<InT>(q, k, v, g, beta, stateIn, mask, y, stateOut, d, n, rowBegin,
                                  rowEnd);
            },
            minChunk);
      });
    };
    dispatchFloatingKernel(q.dtype(), "gated_delta_step", run);
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("gated_delta_step has no GPU implementation on this build");
  }

  const char* name() const override { return masked_ ? "GatedDeltaStepMask" : "GatedDeltaStep"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const GatedDeltaStep&>(other);
    return Dk_ == o.Dk_ && Dv_ == o.Dv_ && Hk_ == o.Hk_ && Hv_ == o.Hv_ && masked_ == o.masked_;
  }

 private:
  int Dk_, Dv_, Hk_, Hv_;
  bool masked_;
};

// Holder of the two kernel objects, built together once on first use.
struct GatedDeltaKernelManager {
  using Kernel = std::function<std::vector<mx::array>(const std::vector<mx::array>& inputs)>;
  std::optional<Kernel> kernel;
  std::optional<Kernel> kernelMasked;

  static const GatedDeltaKernelManager& shared() {
    static const GatedDeltaKernelManager instance{makeKernel(false), makeKernel(true)};
    return instance;
  }

 private:
  static Kernel makeKernel(bool masked) {
    // Sizes are read from the inputs on each call, so one kernel object serves all shapes. The
    // output has the shape of v, and the new state that of the old one.
    return [masked](const std::vector<mx::array>& inputs) {
      const auto& q = inputs[0];
      const auto& v = inputs[2];
      const auto& state = inputs[5];
      auto primitive =
          std::make_shared<GatedDeltaStep>(mx::to_stream(mx::StreamOrDevice{}), q.shape(3),
                                           v.shape(3), q.shape(2), v.shape(2), masked);
      return mx::array::make_arrays({v.shape(), state.shape()}, {q.dtype(), state.dtype()},
                                    std::move(primitive), inputs);
    };
  }
};

// g = exp(-exp(float32(aLog)) * softplus(a + dtBias)), compiled once, shapeless.
const ArrayFunction& gateFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayFunction& compiled = *new ArrayFunction(
      compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                auto x = in[1] + in[2];
                // logaddexp(x, 0) is log(exp(x) + 1) without overflow for large x. The exponent of
                // the gate is therefore never positive and the gate stays between 0 and 1: aLog =
                // 0 and x = 0 give exp(-0.693), about 0.5.
                auto softplus = mx::logaddexp(x, mx::array(0.0f, x.dtype()));
                return std::vector<mx::array>{
                    mx::exp(mx::negative(mx::exp(mx::astype(in[0], mx::float32))) * softplus)};
              })));
  return compiled;
}

// Step t of axis 1 with that axis removed: [B, T, H, D] becomes [B, H, D].
mx::array stepOf(const mx::array& x, int t) {
  mx::Shape start(x.ndim(), 0);
  mx::Shape stop = x.shape();
  start[1] = t;
  stop[1] = t + 1;
  return mx::squeeze(mx::slice(x, start, stop), 1);
}

// Steps [begin, end) with the time axis kept, as the chunk function expects.
mx::array stepsOf(const mx::array& x, int begin, int end) {
  mx::Shape start(x.ndim(), 0);
  mx::Shape stop = x.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(x, start, stop);
}

// The per-step recurrence over one chunk: inputs q, k, v, g, beta, state (+ mask); outputs the
// chunk's y [B, L, H, Dv] and the state after it. A masked-out step keeps the state and yields 0.
std::vector<mx::array> chunkForward(const std::vector<mx::array>& in, bool masked) {
  const auto& q = in[0];
  const auto& k = in[1];
  const auto& v = in[2];
  const auto& g = in[3];
  const auto& beta = in[4];
  auto S = in[5];
  const int steps = q.shape(1);
  std::vector<mx::array> ys;
  ys.reserve(static_cast<std::size_t>(steps));
  for (int t = 0; t < steps; ++t) {
    auto qt = stepOf(q, t);
    auto kt = stepOf(k, t);
    auto vt = stepOf(v, t);
    auto gt = stepOf(g, t);
    auto bt = stepOf(beta, t);
    // With the time axis gone, a [B, H] gate is one number per head and becomes [B, H, 1, 1]. A
    // 3-D gate varies along the key axis and becomes [B, H, 1, Dk]. Both then broadcast over the
    // state [B, H, Dv, Dk].
    if (gt.ndim() == 2) {
      gt = mx::expand_dims(gt, {2, 3});
    } else if (gt.ndim() == 3) {
      gt = mx::expand_dims(gt, -2);
    } else {
      runtime::fatal("Unsupported gating shape " + shapeText(gt.shape()));
    }
    auto decayed = S * gt;
    auto kRow = mx::expand_dims(kt, -2);
    // Summing over the key axis leaves [B, H, Dv], the value the decayed state currently returns
    // for this key.
    auto kvMem = mx::sum(decayed * kRow, -1);
    auto delta = (vt - kvMem) * mx::expand_dims(bt, -1);
    // An outer product: delta as a column over Dv times the key as a row over Dk.
    auto updated = decayed + kRow * mx::expand_dims(delta, -1);
    auto yt = mx::astype(mx::sum(updated * mx::expand_dims(qt, -2), -1), q.dtype());
    if (masked) {
      auto mt = stepOf(in[6], t);
      mx::array stateMask = mt;
      mx::array outMask = mt;
      // The state has four axes and the output three, so one mask needs two expansions. A 1-D mask
      // holds one flag per batch entry and a 2-D one a flag per head; a 3-D mask already fits the
      // output.
      if (mt.ndim() == 1) {
        stateMask = mx::expand_dims(mt, {1, 2, 3});
        outMask = mx::expand_dims(mt, {1, 2});
      } else if (mt.ndim() == 2) {
        stateMask = mx::expand_dims(mt, {2, 3});
        outMask = mx::expand_dims(mt, 2);
      } else if (mt.ndim() == 3) {
        stateMask = mx::expand_dims(mt, -1);
      } else {
        runtime::fatal("Unsupported mask shape " + shapeText(mt.shape()));
      }
      // Falls back to S, not to decayed, so a masked step does not even apply the gate.
      S = mx::where(stateMask, updated, S);
      yt = mx::where(outMask, yt, mx::array(0.0f, yt.dtype()));
    } else {
      S = updated;
    }
    ys.push_back(yt);
  }
  return {mx::stack(ys, 1), S};
}

// The chunk function with the automatic vector-Jacobian product of its own forward pass.
ArrayFunction makeChunkFunction(bool masked) {
  ArrayFunction forward = [masked](const std::vector<mx::array>& in) {
    return chunkForward(in, masked);
  };
  // The gradient differentiates a fresh run of the chunk from its inputs, so the backward pass is
  // built chunk by chunk. The second member of the vjp result holds the gradients of the inputs.
  return mx::custom_function(
      forward, [forward](const std::vector<mx::array>& primals,
                         const std::vector<mx::array>& cotangents, const std::vector<mx::array>&) {
        return mx::vjp(forward, primals, cotangents).second;
      });
}

const ArrayFunction& chunkFunction(bool masked) {
  static const ArrayFunction unmasked = makeChunkFunction(false);
  static const ArrayFunction withMask = makeChunkFunction(true);
  return masked ? withMask : unmasked;
}

std::pair<mx::array, mx::array> fallbackPath(mx::array q, mx::array k, const mx::array& v,
                                             const mx::array& g, const mx::array& beta,
                                             mx::array state,
                                             const std::optional<mx::array>& mask) {
  const int T = q.shape(1);
  const int Hk = q.shape(2);
  const int Hv = v.shape(2);
  if (Hk == 0) runtime::fatal("gatedDeltaUpdate: no key heads");
  // Copies each key head for its value heads: 2 key heads and 4 value heads give 0, 0, 1, 1, the
  // same pairing that gatedDeltaRows computes by division.
  if (Hv / Hk >= 2) {
    q = mx::repeat(q, Hv / Hk, -2);
    k = mx::repeat(k, Hv / Hk, -2);
  }
  // Without steps there is no chunk to run and nothing to concatenate, so the output is empty
  // along time and the state passes through.
  if (T == 0) {
    return {mx::zeros({q.shape(0), 0, Hv, v.shape(3)}, q.dtype()), state};
  }
  const auto& chunk = chunkFunction(mask.has_value());
  std::vector<mx::array> ys;
  for (int s = 0; s < T; s += kChunkSteps) {
    const int e = std::min(s + kChunkSteps, T);
    std::vector<mx::array> in{stepsOf(q, s, e), stepsOf(k, s, e),    stepsOf(v, s, e),
                              stepsOf(g, s, e), stepsOf(beta, s, e), state};
    if (mask) in.push_back(stepsOf(*mask, s, e));
    auto out = chunk(in);
    ys.push_back(out[0]);
    // Chunks must run in sequence order, since each starts from the state the previous one left.
    state = out[1];
  }
  return {ys.size() == 1 ? ys[0] : mx::concatenate(ys, 1), state};
}

void requireShape(const mx::array& x, const mx::Shape& shape, const char* name) {
  if (x.shape() != shape) {
    throw std::invalid_argument(std::string("gatedDeltaUpdate: ") + name + " has shape " +
                                shapeText(x.shape()) + ", expected " + shapeText(shape));
  }
}

std::pair<mx::array, mx::array> kernelPath(const mx::array& q, const mx::array& k,
                                           const mx::array& v, const mx::array& g,
                                           const mx::array& beta, const mx::array& state,
                                           const std::optional<mx::array>& mask) {
  const int B = k.shape(0), T = k.shape(1), Hk = k.shape(2), Dk = k.shape(3);
  if (v.ndim() != 4) throw std::invalid_argument("gatedDeltaUpdate: v must be [B, T, Hv, Dv]");
  const int Hv = v.shape(2), Dv = v.shape(3);
  // The gate and mask are not checked here because gatedDeltaUpdate chooses this path only when
  // their layouts already fit.
  requireShape(q, {B, T, Hk, Dk}, "q");
  requireShape(v, {B, T, Hv, Dv}, "v");
  requireShape(beta, {B, T, Hv}, "beta");
  requireShape(state, {B, Hv, Dv, Dk}, "state");
  if (Hk == 0 || Hv % Hk != 0) {
    throw std::invalid_argument("gatedDeltaUpdate: value heads must be a multiple of key heads");
  }
  auto dtype = q.dtype();
  if (dtype != mx::float32 && dtype != mx::float16 && dtype != mx::bfloat16) {
    throw std::invalid_argument("gatedDeltaUpdate: q must be float32, float16 or bfloat16");
  }
  // The primitive picks one element type from q and reads all three buffers through it.
  if (k.dtype() != dtype || v.dtype() != dtype) {
    throw std::invalid_argument("gatedDeltaUpdate: q, k and v must have one element type");
  }
  const auto& manager = GatedDeltaKernelManager::shared();
  const auto& kernel = mask ? manager.kernelMasked : manager.kernel;
  if (!kernel) runtime::fatal("Gated delta kernel not available");
  // The order is fixed by the indices eval_cpu uses, with the mask last at index 7. Raw indexing
  // needs contiguous data, and the gate is cast because it is read as float; beta and state arrive
  // as float32 already.
  std::vector<mx::array> inputs{mx::contiguous(q),      mx::contiguous(k),
                                mx::contiguous(v),      mx::contiguous(mx::astype(g, mx::float32)),
                                mx::contiguous(beta),   mx::contiguous(state),
                                mx::array(T, mx::int32)};
  if (mask) inputs.push_back(mx::contiguous(mx::astype(*mask, mx::bool_)));
  auto out = (*kernel)(inputs);
  return {out[0], out[1]};
}

}  // namespace

std::pair<mx::array, mx::array> gatedDeltaUpdate(
    const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& a,
    const mx::array& b, const mx::array& aLog, const mx::array& dtBias,
    const std::optional<mx::array>& state, const std::optional<mx::array>& mask, bool useKernel) {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    throw std::invalid_argument("gatedDeltaUpdate: q, k and v must have 4 dimensions");
  }
  auto beta = mx::astype(mx::sigmoid(b), mx::float32);
  auto g = gateFunction()({aLog, a, dtBias})[0];
  const int B = q.shape(0), Dk = q.shape(3), Hv = v.shape(2), Dv = v.shape(3);
  // A missing state starts at zero. It is float32 even for half-precision inputs, so rounding does
  // not build up across steps and calls at the lower precision.
  auto s = state ? mx::astype(*state, mx::float32) : mx::zeros({B, Hv, Dv, Dk}, mx::float32);

  const bool kernelAvailable = GatedDeltaKernelManager::shared().kernel.has_value();
  // The kernel reads the gate as [B, T, Hv] and the mask as [B, T]; other layouts (which only
  // the array operations understand) never reach it.
  const bool kernelLayout = g.shape() == mx::Shape{B, q.shape(1), Hv} &&
                            (!mask || mask->shape() == mx::Shape{B, q.shape(1)});
  // Each of the 32 lanes owns Dk / 32 whole key positions, so a width such as 48 has to take the
  // array operations.
  if (useKernel && kernelAvailable && Dk % 32 == 0 && kernelLayout) {
    return kernelPath(q, k, v, g, beta, s, mask);
  }
  return fallbackPath(q, k, v, g, beta, s, mask);
}

}  // namespace VantrelCommon
