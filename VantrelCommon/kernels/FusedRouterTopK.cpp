/*
 * Picks the k strongest experts of each row for a mixture-of-experts router and returns their
 * indices and weights. fusedRouterTopK validates its arguments and builds a lazy two-output
 * RouterTopKNorm primitive; on evaluation, eval_cpu queues the work on the stream's encoder, and
 * routerTopKRows then handles blocks of rows on the thread pool. moeRouterTopK takes that path for
 * a single supported row and otherwise uses argpartition. Bad arguments have to be caught before
 * the arrays are built, since evaluation happens later.
 */
#include "VantrelCommon/kernels/FusedRouterTopK.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>
#include <mlx/utils.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/kernels/CpuKernelDispatch.h"
#include "runtime/Fatal.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Order-preserving map of a float to an unsigned key: +0 and -0 equal, NaN above everything.
inline std::uint32_t monotoneBits(float v) {
  // NaNs of either sign share the top key, above +infinity at 0xFF800000, and are then ordered by
  // index alone.
  if (std::isnan(v)) return 0xFFFFFFFFu;
  std::uint32_t b = v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v);
  // The arithmetic shift spreads the sign over all bits. Positives only get their top bit set,
  // while negatives are fully inverted so that a larger magnitude ranks lower: 1.0f (0x3F800000)
  // becomes 0xBF800000 and -1.0f (0xBF800000) becomes 0x407FFFFF.
  auto sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(b) >> 31);
  return b ^ (0x80000000u | sign);
}

// One row per iteration, as one thread group of the kernel handles it. Keys are unique (the
// expert index breaks ties), so a thread's count of greater keys is its position in a sort by
// descending key; sorting the top K gives the same slots as the kernel's brute-force count.
template <typename T>
void routerTopKRows(const T* selection, const T* values, std::uint32_t* inds, T* scores,
                    std::int64_t rows, int E, int K, bool normalize, bool descending) {
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(E));
  std::vector<int> order(static_cast<std::size_t>(E));
  std::vector<float> buffer(static_cast<std::size_t>(K));
  for (std::int64_t r = 0; r < rows; ++r) {
    const T* sel = selection + r * E;
    const T* val = values + r * E;
    for (int t = 0; t < E; ++t) {
      std::uint64_t mono = monotoneBits(static_cast<float>(sel[t]));
      // Equal scores must list the lower index first. Descending output fills slots from the
      // front, so the lower index needs the greater key; ascending output fills from the back, so
      // it needs the smaller one. This also decides who survives the cut: of three equal scores
      // with K = 2, descending keeps experts 0 and 1, ascending keeps 1 and 2.
      std::uint64_t tie =
          descending ? 0xFFFFFFFFu - static_cast<std::uint32_t>(t) : static_cast<std::uint32_t>(t);
      keys[t] = (mono << 32) | tie;
    }
    std::iota(order.begin(), order.end(), 0);
    // Only the first K entries end up sorted, which is all that the loop below reads.
    std::partial_sort(order.begin(), order.begin() + K, order.end(),
                      [&](int a, int b) { return keys[a] > keys[b]; });
    for (int above = 0; above < K; ++above) {
      int t = order[above];
      // For ascending output with K = 3 the strongest expert goes to slot 2, the next to 1 and the
      // last to 0.
      int slot = descending ? above : K - 1 - above;
      buffer[slot] = static_cast<float>(val[t]);
      inds[r * K + slot] = static_cast<std::uint32_t>(t);
    }
    // The normalizing sum accumulates in T, in slot order.
    T acc = T(0.0f);
    for (int q = 0; q < K; ++q) acc = T(buffer[q]) + acc;
    for (int q = 0; q < K; ++q) {
      scores[r * K + q] = normalize ? T(T(buffer[q]) / acc) : T(buffer[q]);
    }
  }
}

// CPU form of the "router_topk_norm" kernel. Inputs: selection, values (row-contiguous, same
// shape and type); outputs: inds uint32, scores of the values' type.
class RouterTopKNorm : public mx::Primitive {
 public:
  RouterTopKNorm(mx::Stream stream, int k, bool normalize, bool descending)
      : mx::Primitive(stream), k_(k), normalize_(normalize), descending_(descending) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const auto& selection = inputs[0];
    const auto& values = inputs[1];
    for (auto& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(selection);
    encoder.set_input_array(values);
    encoder.set_output_array(outputs[0]);
    encoder.set_output_array(outputs[1]);
    int E = selection.shape(-1);
    // An empty expert axis gives zero rows instead of a division by zero.
    std::int64_t rows = E == 0 ? 0 : static_cast<std::int64_t>(selection.size()) / E;
    // Copied into locals because the dispatched task can run after this method has returned: it
    // captures values and raw pointers, not this object.
    int K = k_;
    bool normalize = normalize_;
    bool descending = descending_;
    auto* inds = outputs[0].data<std::uint32_t>();
    auto run = [&](auto tag) {
      using T = decltype(tag);
      encoder.dispatch([sel = selection.data<T>(), val = values.data<T>(), inds,
                        scores = outputs[1].data<T>(), rows, E, K, normalize, descending] {
        // The grain passed last is 8192 / E rows, at least 1; for 64 experts that is 128 rows.
        runtime::ThreadPool::shared().parallelForChunks(
            0, static_cast<std::size_t>(rows),
            [&](std::size_t begin, std::size_t end) {
              // Pointers are advanced to the chunk's first row, so chunks write disjoint parts of
              // both outputs and need no lock.
              const auto r = static_cast<std::int64_t>(begin);
              routerTopKRows<T>(sel + r * E, val + r * E, inds + r * K, scores + r * K,
                                static_cast<std::int64_t>(end - begin), E, K, normalize,
                                descending);
            },
            std::max<std::size_t>(1, 8192 / static_cast<std::size_t>(std::max(E, 1))));
      });
    };
    dispatchFloatingKernel(selection.dtype(), "router_topk_norm", run);
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("router_topk_norm has no GPU implementation on this build");
  }

  const char* name() const override { return "RouterTopKNorm"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const RouterTopKNorm&>(other);
    // For equal inputs these three settings fully determine the outputs, so all of them must
    // match.
    return k_ == o.k_ && normalize_ == o.normalize_ && descending_ == o.descending_;
  }

 private:
  int k_;
  bool normalize_;
  bool descending_;
};

// Holder of the process-wide kernel object, created once on first use.
struct RouterTopKKernel {
  using Kernel = std::function<std::vector<mx::array>(
      const mx::array& selection, const mx::array& values, int k, bool normalize, bool descending)>;
  Kernel kernel;

  static const RouterTopKKernel& shared() {
    static const RouterTopKKernel instance{[](const mx::array& selection, const mx::array& values,
                                              int k, bool normalize, bool descending) {
      // Looked up on each call, so the shared kernel object follows the current default stream.
      auto stream = mx::to_stream(mx::StreamOrDevice{});
      auto shape = selection.shape();
      shape.back() = k;
      // contiguous gives the dense row order that the raw pointer loops assume; a transposed or
      // sliced input would otherwise be read in the wrong order.
      return mx::array::make_arrays(
          {shape, shape}, {mx::uint32, values.dtype()},
          std::make_shared<RouterTopKNorm>(stream, k, normalize, descending),
          {mx::contiguous(selection), mx::contiguous(values)});
    }};
    return instance;
  }
};

bool isKernelElementType(mx::Dtype dtype) {
  return dtype == mx::float16 || dtype == mx::bfloat16 || dtype == mx::float32;
}

}  // namespace

bool supportsFusedRouterTopK(const mx::array& scores, int k) {
  if (scores.ndim() == 0) return false;
  int E = scores.shape(-1);
  // A size equal to E means that all leading axes have length 1: [1, 1, 64] qualifies, [2, 64]
  // does not.
  return E <= maxFusedRouterExperts && static_cast<std::int64_t>(scores.size()) == E && k > 0 &&
         k <= E && isKernelElementType(scores.dtype());
}

std::pair<mx::array, mx::array> fusedRouterTopK(const mx::array& selection, const mx::array& values,
                                                int k, bool normalize, FusedRouterTopKOrder order) {
  if (selection.shape() != values.shape() || selection.dtype() != values.dtype()) {
    runtime::fatal("fusedRouterTopK: selection and values must have the same shape and type");
  }
  if (selection.ndim() == 0) runtime::fatal("fusedRouterTopK: scores need an expert axis");
  int E = selection.shape(-1);
  if (E > maxFusedRouterExperts || k < 1 || k > E) {
    runtime::fatal("fusedRouterTopK: k = " + std::to_string(k) + " is not in 1..." +
                   std::to_string(E) + " or more than 1024 experts");
  }
  // Checked here because dispatchFloatingKernel would stop the process during evaluation, where
  // the caller could no longer catch an exception.
  if (!isKernelElementType(selection.dtype())) {
    throw std::invalid_argument("fusedRouterTopK: scores must be float16, bfloat16 or float32");
  }
  auto outputs = RouterTopKKernel::shared().kernel(selection, values, k, normalize,
                                                   order == FusedRouterTopKOrder::descending);
  return {outputs[0], outputs[1]};
}

std::pair<mx::array, mx::array> moeRouterTopK(const mx::array& scores, int k, bool normalize) {
  if (supportsFusedRouterTopK(scores, k)) {
    return fusedRouterTopK(scores, scores, k, normalize, FusedRouterTopKOrder::ascending);
  }
  if (scores.ndim() == 0) throw std::invalid_argument("moeRouterTopK: scores need an expert axis");
  int E = scores.shape(-1);
  if (k > E) {
    runtime::fatal("moeRouterTopK: k = " + std::to_string(k) + " exceeds the " + std::to_string(E) +
                   " experts");
  }
  // After partitioning at E - k, the positions from there on hold the k largest scores in no
  // particular order. For E = 8 and k = 2 the slice keeps positions 6 and 7.
  auto inds = mx::argpartition(scores, E - k, -1);
  mx::Shape start(static_cast<std::size_t>(scores.ndim()), 0);
  mx::Shape stop = inds.shape();
  start.back() = E - k;
  inds = mx::slice(inds, start, stop);
  auto vals = mx::take_along_axis(scores, inds, -1);
  if (normalize) vals = vals / mx::sum(vals, -1, true);
  return {inds, vals};
}

}  // namespace VantrelCommon
