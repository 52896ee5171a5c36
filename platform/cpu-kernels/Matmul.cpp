/*
 * Builds lazy matrix products with quantized or dense weights, optionally adding a bias and a
 * residual in the same pass, and evaluates them on the active kernel table. The two entry
 * functions check types and shapes and return nothing for what they do not take; otherwise they
 * create a node whose input list has a fixed order. At evaluation the node finds its optional
 * inputs again from stored flags, describes the operands as pointers and strides, and queues a
 * task. That task picks the vector product for few rows of x and the blocked product for the rest.
 */
#include "cpu-kernels/Matmul.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/utils.h>

#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/KernelPrimitive.h"
#include "cpu-kernels/ProductDrivers.h"

namespace cpu_kernels {

namespace {

// Product of the axes before the last two, so [2, 3, M, K] gives 6 and a plain matrix gives 1.
std::int64_t batchCount(const mx::array& a) {
  std::int64_t n = 1;
  for (int i = 0; i + 2 < static_cast<int>(a.ndim()); ++i) n *= a.shape(i);
  return n;
}

// Element offset of batch b (row-major over the axes before the last two) in an array of
// those strides.
std::int64_t batchOffset(const mx::Shape& shape, const mx::Strides& strides, std::int64_t b) {
  std::int64_t offset = 0;
  // Takes the batch index apart from the innermost batch axis outwards. For shape [2, 3, M, K] and
  // b = 4, axis 1 gets 4 mod 3 = 1 and leaves b = 1, then axis 0 gets 1, so the offset is
  // strides[1] + strides[0].
  for (int i = static_cast<int>(shape.size()) - 3; i >= 0; --i) {
    offset += (b % shape[i]) * strides[i];
    b /= shape[i];
  }
  return offset;
}

// Steps an untyped pointer by elements, since the element type is known only at run time.
const void* advance(const void* p, std::int64_t elements, std::size_t itemBytes) {
  return static_cast<const char*>(p) + elements * static_cast<std::int64_t>(itemBytes);
}

// One node serves both orientations of the weight. With transpose, W is [N, K] and each of its
// rows yields one output column; without it, W is [K, N].
class QuantizedMatmulPrimitive : public KernelPrimitive {
 public:
  QuantizedMatmulPrimitive(mx::Stream stream, Composition composition, int groupSize, int bits,
                           bool transpose, bool hasBiases, bool hasBias, bool hasResidual)
      : KernelPrimitive(stream, std::move(composition)),
        groupSize_(groupSize),
        bits_(bits),
        transpose_(transpose),
        hasBiases_(hasBiases),
        hasBias_(hasBias),
        hasResidual_(hasResidual) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    const mx::array& w = inputs[1];
    mx::array& out = outputs[0];
    const bool batched = w.ndim() > 2;
    const int K = x.shape(-1);
    const int N = out.shape(-1);
    // With a plain weight matrix the leading axes of x fold into rows: x of [2, 5, K] is one
    // product with M = 10. With batched weights each batch is its own product, and M is the row
    // count of one x matrix.
    const int M = batched ? x.shape(-2) : static_cast<int>(x.size() / K);
    const std::int64_t batches = batched ? batchCount(w) : 1;
    auto& encoder = begin(inputs, outputs);
    // Holds the operands by value for the queued task. x is kept in two forms: the task reads
    // xStrided when the weights are batched and xRows otherwise.
    struct Plan {
      RowInput xRows;
      StridedInput xStrided, w, scales;
      std::optional<StridedInput> biases, bias;
    };
    Plan plan{RowInput(x),  StridedInput(x), StridedInput(w), StridedInput(inputs[2]),
              std::nullopt, std::nullopt};
    // The inputs after the scales: the biases (unless the codes are signed), then the terms.
    const std::size_t termsAt = hasBiases_ ? 4 : 3;
    if (hasBiases_) plan.biases.emplace(inputs[3]);
    if (hasBias_) plan.bias.emplace(inputs[termsAt]);
    std::optional<RowInput> residual;
    // The residual is appended after the other inputs, so it is the last one whether or not biases
    // and a bias come before it.
    if (hasResidual_) residual.emplace(inputs.back());
    const ElementType residualType =
        hasResidual_ ? elementType(inputs.back().dtype()) : ElementType::float32;
    const mx::Shape xShape = x.shape(), wShape = w.shape(), sShape = inputs[2].shape();
    const ElementType xType = elementType(x.dtype()), sType = elementType(inputs[2].dtype());
    const ElementType outType = elementType(out.dtype());
    const ElementType biasType =
        hasBias_ ? elementType(inputs[termsAt].dtype()) : ElementType::float32;
    const std::size_t xBytes = x.itemsize(), sBytes = inputs[2].itemsize();
    // Local copies let the lambda capture plain values instead of the primitive's this pointer.
    const int groupSize = groupSize_, bits = bits_;
    const bool transpose = transpose_;
    const KernelTable& table = activeKernels();
    void* outData = out.data<void>();
    encoder.dispatch([=]() mutable {
      const void* xData = batched ? plan.xStrided.data() : plan.xRows.data();
      const std::int64_t xStride =
          batched ? plan.xStrided.strides()[xShape.size() - 2] : plan.xRows.stride();
      const auto* codes = static_cast<const std::uint8_t*>(plan.w.data());
      const void* scales = plan.scales.data();
      const void* biases = plan.biases ? plan.biases->data() : nullptr;
      const void* bias = plan.bias ? plan.bias->data() : nullptr;
      for (std::int64_t b = 0; b < batches; ++b) {
        QuantizedMatrix q;
        // Codes, scales and biases each get an offset from their own strides, as their last axes
        // differ in length and their layouts may differ too. This one counts uint32 words, hence
        // the factor 4 to reach bytes.
        const std::int64_t wAt = batched ? batchOffset(wShape, plan.w.strides(), b) : 0;
        q.codes = codes + wAt * 4;
        // The stride is in words too: 4096 codes of 4 bits fill 512 words, so tightly packed rows
        // lie 2048 bytes apart.
        q.rowBytes = plan.w.strides()[wShape.size() - 2] * 4;
        q.scales =
            advance(scales, batched ? batchOffset(sShape, plan.scales.strides(), b) : 0, sBytes);
        // The entry function requires biases of the same shape and type as the scales, so sShape
        // and sBytes serve here; only the strides are read separately.
        if (biases) {
          q.biases =
              advance(biases, batched ? batchOffset(sShape, plan.biases->strides(), b) : 0, sBytes);
          q.biasStride = plan.biases->strides()[sShape.size() - 2];
        }
        q.scaleType = sType;
        q.groupStride = plan.scales.strides()[sShape.size() - 2];
        q.bits = bits;
        q.groupSize = groupSize;
        RowsOf rows{
            advance(xData, batched ? batchOffset(xShape, plan.xStrided.strides(), b) : 0, xBytes),
            xType, xStride};
        // The output is addressed as contiguous, batch after batch, with N elements per row. An
        // element takes 4 bytes in float32 and 2 in either 16-bit type: batch 1 with M = 8 and N =
        // 1024 in float16 starts at byte 16384.
        ProductOutput o{static_cast<char*>(outData) + b * static_cast<std::int64_t>(M) * N *
                                                          (outType == ElementType::float32 ? 4 : 2),
                        outType,
                        N,
                        bias,
                        biasType,
                        {}};
        if (residual) {
          // The residual is seen as one run of equally spaced rows, so batch b starts b·M rows in.
          o.residual = {
              advance(residual->data(), b * static_cast<std::int64_t>(M) * residual->stride(),
                      residualType == ElementType::float32 ? 4 : 2),
              residualType, residual->stride()};
        }
        // The vector product walks rows of W as outputs, so it needs the transposed form. An
        // untransposed weight goes to the blocked product even for a single row of x, with its
        // panels packed from columns.
        if (transpose && M <= table.maxVectorRows) {
          quantizedVectorProduct(table, rows, M, K, q, N, o);
        } else {
          PanelMatrix panels;
          panels.source = transpose ? PanelSource::quantizedRows : PanelSource::quantizedColumns;
          panels.quantized = q;
          blockedProduct(table, rows, M, K, panels, N, o);
        }
      }
    });
  }

  const char* name() const override { return "CpuQuantizedMatmul"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast is valid only when other is a primitive of this same class, which the caller has to
    // ensure.
    const auto& o = static_cast<const QuantizedMatmulPrimitive&>(other);
    // The flags must be compared because the number of inputs is ambiguous: a fourth input can be
    // the quantization biases, the bias term or the residual.
    return groupSize_ == o.groupSize_ && bits_ == o.bits_ && transpose_ == o.transpose_ &&
           hasBiases_ == o.hasBiases_ && hasBias_ == o.hasBias_ && hasResidual_ == o.hasResidual_;
  }

 private:
  int groupSize_;
  int bits_;
  bool transpose_;
  bool hasBiases_;
  bool hasBias_;
  bool hasResidual_;
};

// The dense counterpart, for a plain weight [N, K]. There are no batched weights here, so one
// product covers the whole of x.
class LinearPrimitive : public KernelPrimitive {
 public:
  LinearPrimitive(mx::Stream stream, Composition composition, bool hasBias, bool hasResidual)
      : KernelPrimitive(stream, std::move(composition)),
        hasBias_(hasBias),
        hasResidual_(hasResidual) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    const mx::array& w = inputs[1];
    mx::array& out = outputs[0];
    const int K = x.shape(-1);
    const int N = w.shape(0);
    // The leading axes of x fold into rows, and the output and residual are laid out by the same
    // row count.
    const int M = static_cast<int>(x.size() / K);
    auto& encoder = begin(inputs, outputs);
    RowInput xRows(x);
    RowInput wRows(w);
    std::optional<StridedInput> bias;
    // The bias directly follows x and the weight, and the residual is last; with both present the
    // inputs are x, weight, bias, residual.
    if (hasBias_) bias.emplace(inputs[2]);
    std::optional<RowInput> residual;
    if (hasResidual_) residual.emplace(inputs.back());
    const ElementType residualType =
        hasResidual_ ? elementType(inputs.back().dtype()) : ElementType::float32;
    const ElementType xType = elementType(x.dtype()), wType = elementType(w.dtype());
    const ElementType outType = elementType(out.dtype());
    const ElementType biasType = hasBias_ ? elementType(inputs[2].dtype()) : ElementType::float32;
    const KernelTable& table = activeKernels();
    void* outData = out.data<void>();
    encoder.dispatch([=]() mutable {
      RowsOf rows{xRows.data(), xType, xRows.stride()};
      DenseMatrix dense{wRows.data(), wType, wRows.stride()};
      ProductOutput o{outData, outType, N, bias ? bias->data() : nullptr, biasType, {}};
      if (residual) o.residual = {residual->data(), residualType, residual->stride()};
      // The weight's rows are output columns here, so the row count alone decides. M equal to
      // maxVectorRows still takes the vector product; one more row switches to the blocked one.
      if (M <= table.maxVectorRows) {
        denseVectorProduct(table, rows, M, K, dense, N, o);
      } else {
        PanelMatrix panels;
        panels.source = PanelSource::denseRows;
        panels.dense = dense;
        blockedProduct(table, rows, M, K, panels, N, o);
      }
    });
  }

  const char* name() const override { return "CpuLinear"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const LinearPrimitive&>(other);
    return hasBias_ == o.hasBias_ && hasResidual_ == o.hasResidual_;
  }

 private:
  bool hasBias_;
  bool hasResidual_;
};

// Whether the terms fit an output of that shape: the bias [N], the residual the whole shape.
bool termsFit(const ProductTerms& terms, const mx::Shape& shape) {
  // Neither term is broadcast: for an output of [2, 5, 8] the bias must be [8] and the residual
  // [2, 5, 8], while a residual of [5, 8] is refused. An absent term fits.
  if (terms.bias && (!isKernelFloat(terms.bias->dtype()) || terms.bias->ndim() != 1 ||
                     terms.bias->shape(0) != shape.back()))
    return false;
  return !terms.residual ||
         (isKernelFloat(terms.residual->dtype()) && terms.residual->shape() == shape);
}

// The order, bias before residual, is what both eval_cpu methods count on when they look the terms
// up by position.
void appendTerms(std::vector<mx::array>& inputs, const ProductTerms& terms) {
  if (terms.bias) inputs.push_back(*terms.bias);
  if (terms.residual) inputs.push_back(*terms.residual);
}

}  // namespace

// Accepts groups of 32, 64 or 128 with the six listed widths, and groups of 16 only at 6 or 8
// bits: 16 with 4 bits is refused.
bool supportedQuantization(int groupSize, int bits) {
  const bool width = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
  // Groups of 16 hold at least one whole vector of codes on every set (16 floats at most) and,
  // at 6 and 8 bits, whole bytes of codes per vector (the others would read past a row's end).
  return (width && (groupSize == 32 || groupSize == 64 || groupSize == 128)) ||
         (groupSize == 16 && (bits == 6 || bits == 8));
}

std::optional<mx::array> quantizedMatmul(const mx::array& x, const QuantizedWeight& weight,
                                         bool transpose, const ProductTerms& terms,
                                         mx::Dtype outType, Composition composition) {
  const mx::array& w = weight.codes;
  const mx::array& scales = weight.scales;
  const std::optional<mx::array>& biases = weight.biases;
  const int groupSize = weight.groupSize, bits = weight.bits;
  // The codes must be uint32 because evaluation turns their strides into bytes with a fixed factor
  // of 4.
  if (!supportedQuantization(groupSize, bits) || w.dtype() != mx::uint32) return std::nullopt;
  // One scaleType describes both scales and biases, so biases of another type cannot be passed on.
  if (!isKernelFloat(x.dtype()) || !isKernelFloat(scales.dtype()) ||
      (biases && biases->dtype() != scales.dtype()) || !isKernelFloat(outType))
    return std::nullopt;
  if (x.ndim() < 1 || w.ndim() < 2 || (biases && scales.shape() != biases->shape()) ||
      scales.ndim() != w.ndim() || x.size() == 0)
    return std::nullopt;
  const int K = x.shape(-1);
  int N = 0;
  if (transpose) {
    N = w.shape(-2);
    // A row must hold exactly K codes and whole groups. For K = 4096 at 4 bits in groups of 64,
    // that means 512 words (512·32 = 4096·4) and 64 scales. The 64-bit products keep large widths
    // from overflowing.
    if (static_cast<std::int64_t>(w.shape(-1)) * 32 != static_cast<std::int64_t>(K) * bits ||
        scales.shape(-2) != N || scales.shape(-1) * groupSize != K)
      return std::nullopt;
  } else {
    // Here a row of W runs along the outputs, so N has to be worked out from the packed width: 384
    // words at 6 bits give 12288 / 6 = 2048. A width that leaves bits over is refused, such as 100
    // words, where 3200 mod 6 = 2.
    if (w.shape(-2) != K || (static_cast<std::int64_t>(w.shape(-1)) * 32) % bits != 0)
      return std::nullopt;
    N = static_cast<int>(static_cast<std::int64_t>(w.shape(-1)) * 32 / bits);
    if (scales.shape(-2) != K || scales.shape(-1) * groupSize != N) return std::nullopt;
  }
  // A weight without outputs can pass the size tests above with N = 0, so it is turned away here.
  if (K <= 0 || N <= 0) return std::nullopt;
  if (w.ndim() > 2) {
    // Batched weights: the same batch axes as x, each pairing one x matrix with one w.
    if (x.ndim() != w.ndim()) return std::nullopt;
    // Batch axes must match one for one, without broadcasting. The biases need no test of their
    // own, since their shape already equals that of the scales.
    for (int i = 0; i + 2 < static_cast<int>(w.ndim()); ++i) {
      if (x.shape(i) != w.shape(i) || scales.shape(i) != w.shape(i)) return std::nullopt;
    }
  }
  mx::Shape shape = x.shape();
  shape.back() = N;
  if (!termsFit(terms, shape)) return std::nullopt;
  // This order fixes the positions evaluation reads: 0 to 2 for x, codes and scales, then the
  // biases if present, then the terms.
  std::vector<mx::array> inputs = {x, w, scales};
  if (biases) inputs.push_back(*biases);
  appendTerms(inputs, terms);
  return mx::array(shape, outType,
                   std::make_shared<QuantizedMatmulPrimitive>(
                       cpuStream(), std::move(composition), groupSize, bits, transpose,
                       biases.has_value(), terms.bias.has_value(), terms.residual.has_value()),
                   std::move(inputs));
}

// Unlike the quantized product, which is told its output type, this one derives it from the
// operands.
std::optional<mx::array> linear(const mx::array& x, const mx::array& weight,
                                const ProductTerms& terms, Composition composition) {
  if (!isKernelFloat(x.dtype()) || !isKernelFloat(weight.dtype()) || weight.ndim() != 2 ||
      x.ndim() < 1 || x.size() == 0 || x.shape(-1) != weight.shape(1) || weight.shape(0) == 0)
    return std::nullopt;
  mx::Shape shape = x.shape();
  shape.back() = weight.shape(0);
  if (!termsFit(terms, shape)) return std::nullopt;
  // Each term given can widen the result: float16 x and weight with a float32 bias yield a float32
  // output.
  mx::Dtype outType = mx::promote_types(x.dtype(), weight.dtype());
  if (terms.bias) outType = mx::promote_types(outType, terms.bias->dtype());
  if (terms.residual) outType = mx::promote_types(outType, terms.residual->dtype());
  std::vector<mx::array> inputs = {x, weight};
  appendTerms(inputs, terms);
  return mx::array(
      shape, outType,
      std::make_shared<LinearPrimitive>(cpuStream(), std::move(composition), terms.bias.has_value(),
                                        terms.residual.has_value()),
      std::move(inputs));
}

}  // namespace cpu_kernels
