/*
 * Scales the channels of a matrix and rotates them in pairs over several rounds, either with a
 * tile kernel or with framework operations. The entry function checks types and shapes, then
 * builds a lazy array that carries both forms: a primitive that runs the kernel on evaluation, and
 * a composition that repeats the arithmetic with gathers and scatters. Both read the five inputs
 * by position, so their order in the input list is fixed, and a change to the arithmetic of one
 * form has to be made in the other.
 */
#include "cpu-kernels/PairwiseRotationKernel.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

class PairwiseRotationPrimitive : public KernelPrimitive {
 public:
  PairwiseRotationPrimitive(mx::Stream stream, Composition composition, int groupSize,
                            int rowsPerTile, std::string label)
      : KernelPrimitive(stream, std::move(composition)),
        groupSize_(groupSize),
        rowsPerTile_(rowsPerTile),
        label_(std::move(label)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    mx::array& out = outputs[0];
    auto& encoder = begin(inputs, outputs);
    RowInput xRows(x);
    ContiguousInput pairs(inputs[1]), cosines(inputs[2]), sines(inputs[3]), scales(inputs[4]);
    PairwiseRotationTiles args;
    args.type = elementType(x.dtype());
    args.out = out.data<void>();
    args.rows = x.shape(0);
    args.D = x.shape(1);
    args.groupSize = groupSize_;
    args.krot = inputs[1].shape(0);
    args.rowsPerTile = rowsPerTile_;
    // An item is one tile of rows crossed with one group, and the last tile may be short. Ten rows
    // in tiles of 4 give 3 tiles; with D = 64 and groups of 32 that makes 3 · 2 = 6 items.
    const std::int64_t tiles = (args.rows + rowsPerTile_ - 1) / rowsPerTile_;
    const std::int64_t items = tiles * (args.D / groupSize_);
    // Work of one item in elements touched: every round reads and writes the tile.
    const std::int64_t cost = static_cast<std::int64_t>(rowsPerTile_) * groupSize_ * args.krot * 8;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      PairwiseRotationTiles a = args;
      a.x = xRows.data();
      a.xStride = xRows.stride();
      // These casts rest on the checks in pairwiseRotation(): int32 for the pairs, float32 for the
      // other three arrays.
      a.packedPairs = static_cast<const std::int32_t*>(pairs.data());
      a.cosTheta = static_cast<const float*>(cosines.data());
      a.sinTheta = static_cast<const float*>(sines.data());
      a.scales = static_cast<const float*>(scales.data());
      WorkerTeam::shared().parallelRanges(items, cost, [&](std::int64_t i0, std::int64_t i1) {
        table.pairwiseRotation(a, i0, i1);
      });
    });
  }

  const char* name() const override { return label_.c_str(); }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const PairwiseRotationPrimitive&>(other);
    // The label takes part, so two rotations that differ only in name do not count as equivalent.
    return groupSize_ == o.groupSize_ && rowsPerTile_ == o.rowsPerTile_ && label_ == o.label_;
  }

 private:
  int groupSize_;
  int rowsPerTile_;
  std::string label_;
};

// A slot is one pair of channels in one round, so D channels need D/2 slots in each of the krot
// rows.
bool isSlotTable(const mx::array& a, mx::Dtype dtype, int krot, std::int64_t slots) {
  return a.dtype() == dtype && a.ndim() == 2 && a.shape(0) == krot && a.shape(1) == slots;
}

}  // namespace

std::optional<mx::array> pairwiseRotation(const mx::array& x, const mx::array& packedPairs,
                                          const mx::array& cosTheta, const mx::array& sinTheta,
                                          const mx::array& scales, int groupSize, int rowsPerTile,
                                          std::string label) {
  if (!isKernelFloat(x.dtype()) || x.ndim() != 2 || x.size() == 0) return std::nullopt;
  const std::int64_t D = x.shape(1);
  // An even group size splits a group into whole pairs, and dividing D leaves no partial group.
  // Testing for less than 2 first also keeps the remainder from dividing by zero.
  if (groupSize < 2 || groupSize % 2 != 0 || groupSize > kMaxRotationGroupSize ||
      D % groupSize != 0 || (rowsPerTile != 1 && rowsPerTile != kMaxRotationTileRows))
    return std::nullopt;
  if (packedPairs.ndim() != 2 || packedPairs.shape(0) < 1) return std::nullopt;
  const int krot = packedPairs.shape(0);
  if (!isSlotTable(packedPairs, mx::int32, krot, D / 2) ||
      !isSlotTable(cosTheta, mx::float32, krot, D / 2) ||
      !isSlotTable(sinTheta, mx::float32, krot, D / 2) || scales.dtype() != mx::float32 ||
      scales.ndim() != 1 || scales.shape(0) != D)
    return std::nullopt;
  // Only the group size is captured, by value, since the composition outlives this call; the rest
  // arrives through the inputs.
  Composition composition = [groupSize](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{
        composedPairwiseRotation(in[0], in[1], in[2], in[3], in[4], groupSize)};
  };
  return mx::array(
      x.shape(), x.dtype(),
      std::make_shared<PairwiseRotationPrimitive>(cpuStream(), std::move(composition), groupSize,
                                                  rowsPerTile, std::move(label)),
      {x, packedPairs, cosTheta, sinTheta, scales});
}

mx::array composedPairwiseRotation(const mx::array& x, const mx::array& packedPairs,
                                   const mx::array& cosTheta, const mx::array& sinTheta,
                                   const mx::array& scales, int groupSize) {
  const int D = x.shape(-1);
  const int krot = packedPairs.shape(0);
  // Absolute channels of each slot: the group's first channel plus the index within it.
  auto groupStart = mx::multiply(
      mx::floor_divide(mx::arange(D / 2, mx::int32), mx::array(groupSize / 2, mx::int32)),
      mx::array(groupSize, mx::int32));
  // With D = 8 and groups of 4, the four slots have group starts 0, 0, 4, 4. The word 0x00030001
  // in slot 2 holds 1 in its low half and 3 in its high half, hence channels 5 and 7.
  auto first = mx::add(mx::bitwise_and(packedPairs, mx::array(0xFFFF, mx::int32)), groupStart);
  auto second = mx::add(mx::right_shift(packedPairs, mx::array(16, mx::int32)), groupStart);
  auto t = mx::multiply(mx::astype(x, mx::float32), mx::astype(scales, mx::float32));
  const mx::Shape slots = {x.shape(0), D / 2};
  // Each round rotates the result of the round before, so the rounds cannot be reordered.
  for (int k = 0; k < krot; ++k) {
    auto i = mx::broadcast_to(mx::slice(first, {k, 0}, {k + 1, D / 2}), slots);
    auto j = mx::broadcast_to(mx::slice(second, {k, 0}, {k + 1, D / 2}), slots);
    auto c = mx::astype(mx::slice(cosTheta, {k, 0}, {k + 1, D / 2}), mx::float32);
    auto s = mx::astype(mx::slice(sinTheta, {k, 0}, {k + 1, D / 2}), mx::float32);
    // Both channels are gathered before t is replaced, because each new value needs both old ones.
    // With c = 0 and s = 1, the pair (3, 5) becomes (5, −3).
    auto a = mx::take_along_axis(t, i, -1);
    auto b = mx::take_along_axis(t, j, -1);
    t = mx::put_along_axis(t, i, mx::add(mx::multiply(a, c), mx::multiply(b, s)), -1);
    // This scatter starts from the result of the first one, so both halves of the pair are kept.
    // Within a round the pairs must be disjoint: a channel named twice would keep just one of its
    // new values.
    t = mx::put_along_axis(t, j, mx::subtract(mx::multiply(b, c), mx::multiply(a, s)), -1);
  }
  return mx::astype(t, x.dtype());
}

}  // namespace cpu_kernels
