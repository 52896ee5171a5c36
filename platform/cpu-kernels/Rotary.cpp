/*
 * Rotates the rows of x by angles that depend on their position. rope checks the arguments and
 * records them in a lazy array whose inputs are x, then the offset array if there is one, then the
 * frequencies if given. On evaluation the primitive prepares three tables, the inverse
 * frequencies, one position per row and one memory offset per row, and the worker team runs the
 * kernel over ranges of rows that share them. Without given frequencies, the inverse ones come
 * from a small per-thread cache.
 */
#include "cpu-kernels/Rotary.h"

#include <mlx/backend/cpu/encoder.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

// The body keeps one row's angles on the stack.
constexpr int kMaxDimensions = 1024;

class RotaryPrimitive : public KernelPrimitive {
 public:
  RotaryPrimitive(mx::Stream stream, Composition composition, int dims, bool traditional,
                  std::optional<float> base, float scale, std::optional<int> offset, bool hasFreqs)
      : KernelPrimitive(stream, std::move(composition)),
        dims_(dims),
        traditional_(traditional),
        base_(base),
        scale_(scale),
        offset_(offset),
        hasFreqs_(hasFreqs) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    mx::array& out = outputs[0];
    auto& encoder = begin(inputs, outputs);
    const int D = x.shape(-1);
    const int L = x.ndim() >= 2 ? x.shape(-2) : 1;
    const std::int64_t rows = static_cast<std::int64_t>(x.size()) / D;
    // Rows under one entry of axis 0. For x [2, 8, 4, 64] there are 64 rows, 32 per entry, so row
    // 37 belongs to entry 1 and is position 37 % 4 = 1 of its sequence.
    const std::int64_t rowsPerEntry = rows / x.shape(0);
    const mx::Shape shape = x.shape();
    StridedInput xs(x);
    std::optional<ContiguousInput> offsets, freqs;
    std::optional<mx::Dtype> offsetType;
    std::int64_t offsetCount = 0;
    if (!offset_) {
      offsets.emplace(inputs[1]);
      offsetType = inputs[1].dtype();
      offsetCount = static_cast<std::int64_t>(inputs[1].size());
    }
    // Frequencies are the last input whether or not an offset array precedes them, so back() finds
    // them in both cases.
    if (hasFreqs_) freqs.emplace(inputs.back());
    const ElementType freqsType =
        hasFreqs_ ? elementType(inputs.back().dtype()) : ElementType::float32;
    const int half = dims_ / 2;
    // The cached vector is copied here, because the cache belongs to the calling thread and a
    // later call may drop it before the task runs. With given frequencies this is only room for
    // the task to fill.
    std::vector<float> inverse = hasFreqs_ ? std::vector<float>(static_cast<std::size_t>(half))
                                           : inverseFrequencies(*base_, dims_);
    RotaryRows args;
    args.type = elementType(x.dtype());
    args.out = out.data<void>();
    args.outStride = D;
    args.D = D;
    args.dimensions = dims_;
    args.traditional = traditional_;
    const float scale = scale_;
    const std::optional<int> offset = offset_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      const profile::Scope scope(ProfileKind::rotary);
      if (freqs) {
        // Given frequencies are widened to float32 and then inverted, so the kernel sees the same
        // form as with a base. Writing to the captured vector is why the lambda is mutable.
        table.widen(freqs->data(), freqsType, half, inverse.data());
        for (float& f : inverse) f = 1.0f / f;
      }
      auto offsetOf = [&](std::int64_t entry) -> std::int64_t {
        if (offset) return *offset;
        // A single offset serves every entry of axis 0.
        const std::int64_t i = offsetCount == 1 ? 0 : entry;
        const void* p = offsets->data();
        return *offsetType == mx::int64 ? static_cast<const std::int64_t*>(p)[i]
                                        : static_cast<const std::int32_t*>(p)[i];
      };
      std::vector<float> positions(static_cast<std::size_t>(rows));
      for (std::int64_t r = 0; r < rows; ++r) {
        // The sum is taken in 64-bit integers and converted to float once, before scaling.
        positions[r] = scale * static_cast<float>(offsetOf(r / rowsPerEntry) + r % L);
      }
      // Rows in row-major order over the leading axes, wherever the strides put them (a
      // transposed view of the heads is read in place).
      std::vector<std::int64_t> offsets(static_cast<std::size_t>(rows));
      {
        // The last axis is left out, as each row is addressed by its first element.
        const int lead = static_cast<int>(shape.size()) - 1;
        std::vector<int> index(static_cast<std::size_t>(lead), 0);
        for (std::int64_t r = 0; r < rows; ++r) {
          std::int64_t at = 0;
          for (int i = 0; i < lead; ++i) at += index[i] * xs.strides()[i];
          offsets[r] = at;
          // Counts up like an odometer, last axis fastest. Leading shape [2, 3] with strides [64,
          // 128] gives offsets 0, 128, 256, 64, 192, 320, so row r here matches entry r of
          // positions.
          for (int i = lead - 1; i >= 0; --i) {
            if (++index[i] < shape[i]) break;
            index[i] = 0;
          }
        }
      }
      RotaryRows a = args;
      a.x = xs.data();
      a.rowOffsets = offsets.data();
      a.positions = positions.data();
      a.inverseFrequencies = inverse.data();
      // The call has to finish before the task returns, since the kernel reads vectors that live
      // on this stack frame.
      WorkerTeam::shared().parallelRanges(
          rows, D * 4, [&](std::int64_t r0, std::int64_t r1) { table.rotary(a, r0, r1); });
    });
  }

  const char* name() const override { return "CpuRoPE"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const RotaryPrimitive&>(other);
    // A fixed offset is compared here; an offset array is an input, so two primitives that take
    // one both hold an empty offset_.
    return dims_ == o.dims_ && traditional_ == o.traditional_ && base_ == o.base_ &&
           scale_ == o.scale_ && offset_ == o.offset_ && hasFreqs_ == o.hasFreqs_;
  }

 private:
  int dims_;
  bool traditional_;
  std::optional<float> base_;
  float scale_;
  std::optional<int> offset_;
  bool hasFreqs_;
};

}  // namespace

const std::vector<float>& inverseFrequencies(float base, int dims) {
  struct Entry {
    float base;
    int dims;
    std::vector<float> inverse;
  };
  // A model has one or two bases (Gemma 3's local and global layers); more starts over.
  constexpr std::size_t kEntries = 4;
  // The match on base and size is exact. A fifth distinct pair empties the cache, which ends the
  // life of every vector handed out on this thread before.
  thread_local std::vector<Entry> entries;
  for (const Entry& e : entries) {
    if (e.base == base && e.dims == dims) return e.inverse;
  }
  if (entries.size() == kEntries) entries.clear();
  entries.reserve(kEntries);
  Entry& e = entries.emplace_back(
      Entry{base, dims, std::vector<float>(static_cast<std::size_t>(dims / 2))});
  // For base 10000 and dims 4 this gives 1 and 10000^(−0.5) = 0.01.
  for (int i = 0; i < dims / 2; ++i)
    e.inverse[i] = static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / dims));
  return e.inverse;
}

std::optional<mx::array> rope(const mx::array& x, int dims, bool traditional,
                              std::optional<float> base, float scale, const RotaryOffset& offset,
                              const std::optional<mx::array>& freqs, Composition composition) {
  // Refusing an empty x keeps the divisions by D, L and the size of axis 0 in eval_cpu defined.
  // The last test demands exactly one of base and freqs.
  if (!isKernelFloat(x.dtype()) || x.ndim() < 2 || x.size() == 0 || dims <= 0 || dims % 2 != 0 ||
      dims > x.shape(-1) || dims > kMaxDimensions || base.has_value() == freqs.has_value())
    return std::nullopt;
  // Written as a negation so that a NaN base is refused as well.
  if (base && !(*base > 0.0f)) return std::nullopt;
  if (freqs &&
      (!isKernelFloat(freqs->dtype()) || freqs->ndim() != 1 || freqs->shape(0) != dims / 2))
    return std::nullopt;
  std::vector<mx::array> inputs = {x};
  std::optional<int> fixed;
  if (const int* n = std::get_if<int>(&offset)) {
    fixed = *n;
  } else {
    const mx::array& o = std::get<mx::array>(offset);
    if ((o.dtype() != mx::int32 && o.dtype() != mx::int64) || o.ndim() > 1) return std::nullopt;
    // Accepts one element, as a scalar or [1], or a vector with one offset per entry of axis 0.
    if (o.size() != 1 && !(o.ndim() == 1 && o.shape(0) == x.shape(0))) return std::nullopt;
    inputs.push_back(o);
  }
  if (freqs) inputs.push_back(*freqs);
  return mx::array(
      x.shape(), x.dtype(),
      std::make_shared<RotaryPrimitive>(cpuStream(), std::move(composition), dims, traditional,
                                        base, scale, fixed, freqs.has_value()),
      std::move(inputs));
}

}  // namespace cpu_kernels
