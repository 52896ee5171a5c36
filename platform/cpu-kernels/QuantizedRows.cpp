/*
 * Looks up rows of a packed quantized table and writes them out as floats. The free function
 * checks types and shapes and builds a lazy array; when that is evaluated, the primitive gathers
 * pointers and strides and dispatches a task to the stream. The task turns the ids into row
 * numbers, dequantizes all rows in one kernel call and then clears those whose id was out of
 * range.
 */
#include "cpu-kernels/QuantizedRows.h"

#include <mlx/backend/cpu/encoder.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Matmul.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class DequantizedRowsPrimitive : public KernelPrimitive {
 public:
  DequantizedRowsPrimitive(mx::Stream stream, Composition composition, int groupSize, int bits)
      : KernelPrimitive(stream, std::move(composition)), groupSize_(groupSize), bits_(bits) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    mx::array& out = outputs[0];
    // MLX hands eval_cpu outputs that have no memory yet, so begin has to run before out.data is
    // read below.
    auto& encoder = begin(inputs, outputs);
    RowInput w(inputs[0]), scales(inputs[1]), biases(inputs[2]);
    ContiguousInput ids(inputs[3]);
    const mx::Dtype idType = inputs[3].dtype();
    const std::int64_t count = static_cast<std::int64_t>(inputs[3].size());
    const std::int64_t vocabulary = inputs[0].shape(0);
    const int K = out.shape(-1);
    QuantizedMatrix q;
    q.scaleType = elementType(inputs[1].dtype());
    q.bits = bits_;
    q.groupSize = groupSize_;
    const ElementType outType = elementType(out.dtype());
    void* outData = out.data<void>();
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      // Opened inside the task, so it times the work itself and not the dispatch.
      const profile::Scope scope(ProfileKind::embeddingRows);
      QuantizedMatrix m = q;
      m.codes = static_cast<const std::uint8_t*>(w.data());
      // The stride counts uint32 words while codes are addressed as bytes, hence the 4.
      m.rowBytes = w.stride() * 4;
      m.scales = scales.data();
      m.groupStride = scales.stride();
      m.biases = biases.data();
      m.biasStride = biases.stride();
      // Row numbers within the table; ids outside it name a row that is written as zeros.
      std::vector<std::uint32_t> rows(static_cast<std::size_t>(count));
      std::vector<bool> outside(static_cast<std::size_t>(count), false);
      const void* p = ids.data();
      for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t id = 0;
        switch (idType) {
          case mx::int64:
            id = static_cast<const std::int64_t*>(p)[i];
            break;
          case mx::uint32:
            id = static_cast<const std::uint32_t*>(p)[i];
            break;
          // Only int32 is left here, because dequantizedRows admits no other id type.
          default:
            id = static_cast<const std::int32_t*>(p)[i];
            break;
        }
        // Tested on the 64-bit value, before narrowing: an id of 4294967296 would otherwise become
        // row 0.
        outside[i] = id < 0 || id >= vocabulary;
        // Row 0 stands in for an id outside the table so that the kernel reads valid memory;
        // dequantizedRows refuses a table without rows, so row 0 exists.
        rows[i] = outside[i] ? 0u : static_cast<std::uint32_t>(id);
      }
      table.dequantizeRows(m, K, rows.data(), 0, count, outData, outType);
      // Every type but float32 is counted as two bytes per element.
      const std::size_t rowBytes =
          static_cast<std::size_t>(K) * (outType == ElementType::float32 ? 4 : 2);
      // This has to follow the kernel call, which fills these rows with the values of row 0.
      // All-zero bytes are 0.0 in the float types.
      for (std::int64_t i = 0; i < count; ++i) {
        if (outside[i]) std::fill_n(static_cast<char*>(outData) + i * rowBytes, rowBytes, 0);
      }
    });
  }

  const char* name() const override { return "CpuDequantizedRows"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast relies on other being of this same class.
    const auto& o = static_cast<const DequantizedRowsPrimitive&>(other);
    return groupSize_ == o.groupSize_ && bits_ == o.bits_;
  }

 private:
  int groupSize_;
  int bits_;
};

}  // namespace

std::optional<mx::array> dequantizedRows(const mx::array& w, const mx::array& scales,
                                         const std::optional<mx::array>& biases,
                                         const mx::array& ids, int groupSize, int bits,
                                         Composition composition) {
  // The bit width is checked here, ahead of the divisions by it below.
  if (!biases || !supportedQuantization(groupSize, bits)) return std::nullopt;
  if (w.dtype() != mx::uint32 || w.ndim() != 2 || !isKernelFloat(scales.dtype()) ||
      biases->dtype() != scales.dtype() || scales.shape() != biases->shape() || scales.ndim() != 2)
    return std::nullopt;
  if (ids.dtype() != mx::int32 && ids.dtype() != mx::uint32 && ids.dtype() != mx::int64)
    return std::nullopt;
  // Codes per row: 48 words at 6 bits hold 48 · 32 / 6 = 256 codes, which needs 4 groups of 64.
  // Five words hold 160 bits, not a multiple of 6, and are refused.
  const std::int64_t K = static_cast<std::int64_t>(w.shape(1)) * 32 / bits;
  if (static_cast<std::int64_t>(w.shape(1)) * 32 % bits != 0 || scales.shape(0) != w.shape(0) ||
      scales.shape(1) * groupSize != K || w.shape(0) == 0 || ids.size() == 0)
    return std::nullopt;
  mx::Shape shape = ids.shape();
  shape.push_back(static_cast<int>(K));
  return mx::array(shape, scales.dtype(),
                   std::make_shared<DequantizedRowsPrimitive>(cpuStream(), std::move(composition),
                                                              groupSize, bits),
                   {w, scales, *biases, ids});
}

}  // namespace cpu_kernels
