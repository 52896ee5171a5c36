/*
 * Multiplies rows of x by expert matrices picked per batch element through an index array, as one
 * lazy MLX operation. gatheredProduct checks types and shapes and returns nothing for forms the
 * kernels do not read; otherwise it builds an array whose primitive settles the input layouts in
 * eval_cpu and dispatches the work. At run time runsOf groups the output rows into runs that share
 * an expert, and gather sends short runs through vector products and long ones through blocked
 * products. The order of the input list is a contract between gatheredProduct and eval_cpu.
 */
#include "cpu-kernels/GatheredProduct.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/utils.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Matmul.h"
#include "cpu-kernels/ProductDrivers.h"
#include "runtime/Fatal.h"

namespace cpu_kernels {

namespace {

// Offsets and strides in this code count elements; this width is applied where a pointer is
// formed. Types other than float32 count as two bytes, so the uint8 scales of mxfp4 must not be
// sized through it.
std::size_t bytesOf(ElementType type) {
  return type == ElementType::float32 ? 4 : 2;
}

// Consecutive output rows that read consecutive rows of x (a constant stride apart) with one
// expert's matrix.
struct Run {
  std::int64_t xAt = 0;  // element offset of the first row of x
  // Stays 0 while the run has a single row and is set when a second one joins. It can remain 0
  // then too, when the rows repeat the same row of x.
  std::int64_t xStride = 0;
  int M = 0;
  int expert = 0;
  std::int64_t outRow = 0;
};

// Element strides of a's axes aligned to the right of an nd-axis shape, 0 on size-1 and
// missing axes.
std::vector<std::int64_t> alignedStrides(const mx::Shape& shape, const mx::Strides& strides,
                                         int nd) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(nd), 0);
  const int own = static_cast<int>(shape.size());
  // Shape [3, 1] with strides [8, 8] and nd = 3 gives [0, 8, 0]. The zeros make a walk over the
  // broadcast batch reread the same data along the axes the array does not have or does not vary
  // on.
  for (int i = 0; i < own; ++i) out[nd - own + i] = shape[i] == 1 ? 0 : strides[i];
  return out;
}

// Steps, in elements, of a tightly packed array: [2, 3] gives [3, 1]. A shape without axes gives
// no strides, since the loop then starts below zero.
mx::Strides rowMajorStrides(const mx::Shape& shape) {
  mx::Strides strides(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i)
    strides[i] = strides[i + 1] * shape[i + 1];
  return strides;
}

// What one evaluation reads: the inputs' layouts, settled when the primitive is evaluated.
struct GatherPlan {
  StridedInput x, weight;
  std::optional<StridedInput> scales, biases, bias;
  ContiguousInput indices;
};

// The layout facts of one evaluation, fixed before the dispatch.
struct GatherShape {
  ExpertQuantization quantization;
  int groupSize, bits;
  int experts, N, K, M;
  mx::Shape batch;                                          // the broadcast batch shape
  std::vector<std::int64_t> xBatchStrides, idBatchStrides;  // over batch
  ElementType xType, weightType, scaleType, outType, biasType;
  bool signedIndices;
};

// Holds just the settings that the input arrays do not reveal; shapes, strides and element types
// are taken from the arrays at evaluation.
class GatheredProductPrimitive : public KernelPrimitive {
 public:
  GatheredProductPrimitive(mx::Stream stream, Composition composition,
                           ExpertQuantization quantization, int groupSize, int bits, bool hasBias)
      : KernelPrimitive(stream, std::move(composition)),
        quantization_(quantization),
        groupSize_(groupSize),
        bits_(bits),
        hasBias_(hasBias) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    const mx::array& w = inputs[1];
    mx::array& out = outputs[0];
    const bool quantized = quantization_ != ExpertQuantization::none;
    const bool affine = quantization_ == ExpertQuantization::affine;
    // The list is x, weight, scales, biases, indices, bias, with absent entries left out rather
    // than kept empty. The indices thus sit at 4 for affine weights, at 3 for mxfp4, which has no
    // biases, and at 2 for dense ones; the bias, when given, is last.
    const std::size_t indexInput = quantized ? (affine ? 4 : 3) : 2;
    const mx::array& indices = inputs[indexInput];
    GatherShape shape;
    shape.quantization = quantization_;
    shape.groupSize = groupSize_;
    shape.bits = bits_;
    shape.experts = w.shape(0);
    shape.N = w.shape(1);
    shape.K = x.shape(-1);
    shape.M = x.shape(-2);
    shape.batch = mx::Shape(out.shape().begin(), out.shape().end() - 2);
    const int nd = static_cast<int>(shape.batch.size());
    shape.xType = elementType(x.dtype());
    // Read only by denseMatrix, which is called for dense weights alone.
    shape.weightType = quantized ? ElementType::float32 : elementType(w.dtype());
    shape.scaleType = affine ? elementType(inputs[2].dtype()) : ElementType::float32;
    shape.outType = elementType(out.dtype());
    shape.biasType = hasBias_ ? elementType(inputs.back().dtype()) : ElementType::float32;
    shape.signedIndices = indices.dtype() == mx::int32;
    auto& encoder = begin(inputs, outputs);
    GatherPlan plan{StridedInput(x), StridedInput(w), std::nullopt,
                    std::nullopt,    std::nullopt,    ContiguousInput(indices)};
    if (quantized) plan.scales.emplace(inputs[2]);
    if (affine) plan.biases.emplace(inputs[3]);
    if (hasBias_) plan.bias.emplace(inputs.back());
    const mx::Shape xBatch(x.shape().begin(), x.shape().end() - 2);
    mx::Strides xBatchStrides(plan.x.strides().begin(), plan.x.strides().end() - 2);
    shape.xBatchStrides = alignedStrides(xBatch, xBatchStrides, nd);
    // The indices are read through ContiguousInput, so their steps follow from the shape and not
    // from the array's own strides.
    shape.idBatchStrides = alignedStrides(indices.shape(), rowMajorStrides(indices.shape()), nd);
    const KernelTable& table = activeKernels();
    void* outData = out.data<void>();
    // The job may run after eval_cpu has returned, so plan and shape are captured by value. The
    // lambda is mutable because gather takes the plan by non-const reference.
    encoder.dispatch([=]() mutable { gather(table, plan, shape, outData); });
  }

  const char* name() const override { return "CpuGatheredProduct"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast requires other to be of this class. A setting added to the primitive belongs in
    // this comparison, or two different products could be merged into one.
    const auto& o = static_cast<const GatheredProductPrimitive&>(other);
    return quantization_ == o.quantization_ && groupSize_ == o.groupSize_ && bits_ == o.bits_ &&
           hasBias_ == o.hasBias_;
  }

 private:
  // Static, so the dispatched job works from its captured copies and holds no pointer to the
  // primitive.
  static void gather(const KernelTable& table, GatherPlan& plan, const GatherShape& s, void* out);

  ExpertQuantization quantization_;
  int groupSize_;
  int bits_;
  bool hasBias_;
};

// The runs of the output rows in order: each batch element's M rows with its expert, joined to
// the run before when they continue it.
std::vector<Run> runsOf(const GatherShape& s, const void* indexData, std::int64_t xRowStride) {
  std::int64_t batches = 1;
  for (int d : s.batch) batches *= d;
  const int nd = static_cast<int>(s.batch.size());
  std::vector<Run> runs;
  std::vector<int> coordinate(static_cast<std::size_t>(nd), 0);
  for (std::int64_t b = 0; b < batches; ++b) {
    std::int64_t xAt = 0, idAt = 0;
    for (int i = 0; i < nd; ++i) {
      xAt += coordinate[i] * s.xBatchStrides[i];
      idAt += coordinate[i] * s.idBatchStrides[i];
    }
    const std::int64_t expert = s.signedIndices
                                    ? static_cast<const std::int32_t*>(indexData)[idAt]
                                    : static_cast<const std::uint32_t*>(indexData)[idAt];
    // Index values are known only at evaluation, so the range is tested here, before gather forms
    // matrix pointers from them.
    if (expert < 0 || expert >= s.experts)
      runtime::fatal("gatheredProduct: expert index " + std::to_string(expert) + " outside [0, " +
                     std::to_string(s.experts) + ")");
    for (int m = 0; m < s.M; ++m) {
      const std::int64_t at = xAt + m * xRowStride;
      if (!runs.empty()) {
        Run& last = runs.back();
        // A run of one row has no stride yet, so a second row of the same expert joins at whatever
        // distance and fixes it. Later rows must keep that distance: after rows at 0 and 8, one at
        // 16 joins and one at 24 starts a new run.
        if (last.expert == expert && (last.M == 1 || at == last.xAt + last.M * last.xStride)) {
          if (last.M == 1) last.xStride = at - last.xAt;
          ++last.M;
          continue;
        }
      }
      runs.push_back({at, 0, 1, static_cast<int>(expert), b * s.M + m});
    }
    // Advances the batch coordinate like an odometer, last axis fastest, which keeps it in step
    // with b and the row-major output.
    for (int i = nd - 1; i >= 0; --i) {
      if (++coordinate[i] < s.batch[i]) break;
      coordinate[i] = 0;
    }
  }
  return runs;
}

void GatheredProductPrimitive::gather(const KernelTable& table, GatherPlan& plan,
                                      const GatherShape& s, void* out) {
  const bool quantized = s.quantization != ExpertQuantization::none;
  const char* x = static_cast<const char*>(plan.x.data());
  const std::size_t xBytes = bytesOf(s.xType);
  const std::int64_t xRowStride = plan.x.strides()[plan.x.strides().size() - 2];
  const std::vector<Run> runs = runsOf(s, plan.indices.data(), xRowStride);
  const char* weight = static_cast<const char*>(plan.weight.data());
  const mx::Strides& ws = plan.weight.strides();
  const char* scales = quantized ? static_cast<const char*>(plan.scales->data()) : nullptr;
  const char* biases = plan.biases ? static_cast<const char*>(plan.biases->data()) : nullptr;
  const char* bias = plan.bias ? static_cast<const char*>(plan.bias->data()) : nullptr;
  // The scales of mxfp4 are single bytes although scaleType says float32 for them, so the size
  // comes from the quantization. Affine biases use the same size because coveredWeights demands
  // the type of the scales.
  const std::size_t scaleBytes =
      s.quantization == ExpertQuantization::mxfp4 ? 1 : bytesOf(s.scaleType);

  auto quantizedMatrix = [&](int e) {
    QuantizedMatrix q;
    // The codes are stored as uint32 and the strides count those words; the factor 4 turns them
    // into bytes.
    q.codes = reinterpret_cast<const std::uint8_t*>(weight) + e * ws[0] * 4;
    q.rowBytes = ws[1] * 4;
    const mx::Strides& ss = plan.scales->strides();
    q.scales = scales + e * ss[0] * static_cast<std::int64_t>(scaleBytes);
    q.groupStride = ss[1];
    q.scaleType = s.scaleType;
    if (biases) {
      const mx::Strides& bs = plan.biases->strides();
      q.biases = biases + e * bs[0] * static_cast<std::int64_t>(scaleBytes);
      q.biasStride = bs[1];
    }
    q.bits = s.bits;
    q.groupSize = s.groupSize;
    q.mxfp4 = s.quantization == ExpertQuantization::mxfp4;
    return q;
  };
  auto denseMatrix = [&](int e) {
    return DenseMatrix{weight + e * ws[0] * static_cast<std::int64_t>(bytesOf(s.weightType)),
                       s.weightType, ws[1]};
  };
  // Runs cover disjoint output rows, so their products never write to the same place. The bias has
  // one row per expert and is therefore found by run.expert, not by the output row.
  auto outputOf = [&](const Run& run) {
    ProductOutput o;
    o.data =
        static_cast<char*>(out) + run.outRow * s.N * static_cast<std::int64_t>(bytesOf(s.outType));
    o.type = s.outType;
    o.stride = s.N;
    if (bias) {
      o.bias = bias + run.expert * plan.bias->strides()[0] *
                          static_cast<std::int64_t>(bytesOf(s.biasType));
      o.biasType = s.biasType;
    }
    return o;
  };

  // Short runs: vector products, x prepared once per run (once for a run reading the same rows
  // as the one before, as a token's K experts do), all their rows split in one job.
  const int groups = s.K / s.groupSize;
  // A quantized row needs K prepared values plus one sum per group. With K = 128 and groups of 32
  // that is 132 floats; a run of 2 rows takes 264, its values first and the sums from float 256
  // on, where xSums points.
  const std::size_t perRow = quantized ? static_cast<std::size_t>(s.K) + groups : s.K;
  thread_local std::vector<float> preparedBuffer;
  thread_local std::vector<PreparedVectorProduct> productList;
  std::vector<PreparedVectorProduct>& products = productList;
  products.clear();
  // The buffer gets its full size before the first row is prepared, because products keep pointers
  // into it and growing it midway would move the data under them. The total ignores reuse between
  // runs, so it is an upper bound.
  std::size_t preparedFloats = 0;
  for (const Run& run : runs)
    if (run.M <= table.maxVectorRows) preparedFloats += perRow * run.M;
  if (preparedBuffer.size() < preparedFloats) preparedBuffer.resize(preparedFloats);
  std::size_t used = 0;
  const Run* previous = nullptr;
  const float* prepared = nullptr;
  for (const Run& run : runs) {
    if (run.M > table.maxVectorRows) continue;
    const char* rows = x + run.xAt * static_cast<std::int64_t>(xBytes);
    // When a token's row goes to several experts, the batch axis of x has stride 0, so
    // neighbouring runs differ in expert but agree in xAt, xStride and M. They then share one
    // prepared copy. Only short runs are compared, as long ones are skipped before previous is
    // set.
    if (!previous || previous->xAt != run.xAt || previous->xStride != run.xStride ||
        previous->M != run.M) {
      float* p = preparedBuffer.data() + used;
      used += perRow * run.M;
      if (quantized) {
        table.prepareQuantizedInput(rows, s.xType, run.xStride, run.M, s.K, s.bits, s.groupSize, p,
                                    p + static_cast<std::size_t>(run.M) * s.K);
      } else {
        for (int m = 0; m < run.M; ++m)
          table.widen(rows + m * run.xStride * static_cast<std::int64_t>(xBytes), s.xType, s.K,
                      p + static_cast<std::size_t>(m) * s.K);
      }
      prepared = p;
    }
    previous = &run;
    PreparedVectorProduct product;
    product.quantized = quantized;
    product.N = s.N;
    if (quantized) {
      product.q.w = quantizedMatrix(run.expert);
      product.q.K = s.K;
      product.q.M = run.M;
      product.q.x = prepared;
      product.q.xSums = prepared + static_cast<std::size_t>(run.M) * s.K;
      product.q.out = outputOf(run);
    } else {
      product.dense.w = denseMatrix(run.expert);
      product.dense.K = s.K;
      product.dense.M = run.M;
      product.dense.x = prepared;
      product.dense.out = outputOf(run);
    }
    products.push_back(product);
  }
  runVectorProducts(table, products.data(), products.size());

  // Long runs: blocked products, each expert's weights packed once for its whole run.
  thread_local std::vector<BlockedJob> jobList;
  std::vector<BlockedJob>& jobs = jobList;
  jobs.clear();
  for (const Run& run : runs) {
    // The exact complement of the test in the loop above, so each run is computed once. These jobs
    // take x in its own type and stride and use nothing from the prepared buffer.
    if (run.M <= table.maxVectorRows) continue;
    BlockedJob job;
    job.a = RowsOf{x + run.xAt * static_cast<std::int64_t>(xBytes), s.xType, run.xStride};
    job.M = run.M;
    if (quantized) {
      job.b.source = PanelSource::quantizedRows;
      job.b.quantized = quantizedMatrix(run.expert);
    } else {
      job.b.source = PanelSource::denseRows;
      job.b.dense = denseMatrix(run.expert);
    }
    job.out = outputOf(run);
    jobs.push_back(job);
  }
  if (!jobs.empty()) blockedProducts(table, jobs.data(), jobs.size(), s.K, s.N);
}

// Aligns the shapes at their last axes and treats missing leading axes as 1: [4, 1] and [3] give
// [4, 3], while [4, 2] and [3] fail. On failure out is left partly filled. Adding the sizes before
// comparing with nd keeps the unsigned index from wrapping below zero.
bool broadcastable(const mx::Shape& a, const mx::Shape& b, mx::Shape& out) {
  const std::size_t nd = std::max(a.size(), b.size());
  out = mx::Shape(nd, 1);
  for (std::size_t i = 0; i < nd; ++i) {
    const int da = i + a.size() >= nd ? a[i + a.size() - nd] : 1;
    const int db = i + b.size() >= nd ? b[i + b.size() - nd] : 1;
    if (da != db && da != 1 && db != 1) return false;
    out[i] = da == 1 ? db : da;
  }
  return true;
}

// Whether the stacked weights are a form the kernels read, for rows of K columns.
bool coveredWeights(const ExpertWeights& w, int K) {
  const mx::array& weight = w.weight;
  if (weight.ndim() != 3 || weight.shape(0) < 1 || weight.shape(1) < 1) return false;
  switch (w.quantization) {
    case ExpertQuantization::none:
      return isKernelFloat(weight.dtype()) && weight.shape(2) == K && !w.scales && !w.biases;
    // The words of a row must hold exactly K codes: K = 64 at 4 bits takes 8 words. The remainder
    // test is needed as well, since K / groupSize rounds down: K = 72 at 4 bits fills 9 whole
    // words, yet with groups of 32 two scales would leave 8 columns without one.
    case ExpertQuantization::affine:
      return supportedQuantization(w.groupSize, w.bits) && weight.dtype() == mx::uint32 &&
             w.scales && w.biases && isKernelFloat(w.scales->dtype()) &&
             w.biases->dtype() == w.scales->dtype() && w.biases->shape() == w.scales->shape() &&
             static_cast<std::int64_t>(weight.shape(2)) * 32 ==
                 static_cast<std::int64_t>(K) * w.bits &&
             w.scales->shape() == mx::Shape{weight.shape(0), weight.shape(1), K / w.groupSize} &&
             K % w.groupSize == 0;
    // Eight 4-bit codes fit a word and each 32 columns share one scale byte, so K = 64 means 8
    // words and 2 scales per row.
    case ExpertQuantization::mxfp4:
      return w.groupSize == 32 && w.bits == 4 && weight.dtype() == mx::uint32 && w.scales &&
             !w.biases && w.scales->dtype() == mx::uint8 &&
             static_cast<std::int64_t>(weight.shape(2)) * 8 == K && K % 32 == 0 &&
             w.scales->shape() == mx::Shape{weight.shape(0), weight.shape(1), K / 32};
  }
  return false;
}

}  // namespace

// Nothing is computed here; a result without a value means the arguments are not covered. For x
// [2, 1, 1, 64], indices [2, 4] and matrices of 32 rows, the batch shapes [2, 1] and [2, 4]
// broadcast to [2, 4] and the output is [2, 4, 1, 32].
std::optional<mx::array> gatheredProduct(const mx::array& x, const ExpertWeights& weights,
                                         const mx::array& indices,
                                         const std::optional<mx::array>& bias,
                                         Composition composition) {
  // Turning away empty x and indices lets the later code count on at least one batch element and
  // one row.
  if (!isKernelFloat(x.dtype()) || x.ndim() < 2 || x.size() == 0 || indices.size() == 0 ||
      (indices.dtype() != mx::uint32 && indices.dtype() != mx::int32))
    return std::nullopt;
  const int K = x.shape(-1);
  if (K < 1 || !coveredWeights(weights, K)) return std::nullopt;
  const int N = weights.weight.shape(1);
  if (bias &&
      (!isKernelFloat(bias->dtype()) || bias->shape() != mx::Shape{weights.weight.shape(0), N}))
    return std::nullopt;
  mx::Shape batch;
  if (!broadcastable(mx::Shape(x.shape().begin(), x.shape().end() - 2), indices.shape(), batch))
    return std::nullopt;
  // Quantized weights leave the type of x in place whatever the type of their scales, while dense
  // weights take part in promotion. A bias can widen either: float16 x with a float32 bias gives a
  // float32 output.
  mx::Dtype outType = weights.quantization == ExpertQuantization::none
                          ? mx::promote_types(x.dtype(), weights.weight.dtype())
                          : x.dtype();
  if (bias) outType = mx::promote_types(outType, bias->dtype());
  mx::Shape shape = batch;
  shape.push_back(x.shape(-2));
  shape.push_back(N);
  // Append in exactly this order, as eval_cpu finds the inputs by position.
  std::vector<mx::array> inputs = {x, weights.weight};
  if (weights.scales) inputs.push_back(*weights.scales);
  if (weights.biases) inputs.push_back(*weights.biases);
  inputs.push_back(indices);
  if (bias) inputs.push_back(*bias);
  return mx::array(shape, outType,
                   std::make_shared<GatheredProductPrimitive>(
                       cpuStream(), std::move(composition), weights.quantization, weights.groupSize,
                       weights.bits, bias.has_value()),
                   std::move(inputs));
}

}  // namespace cpu_kernels
