/*
 * Computes scaled dot-product attention as an MLX primitive, and holds the driver that the fused
 * attention block calls too. scaledDotProductAttention checks its arguments and records the inputs
 * in a fixed order; on evaluation the primitive turns shapes, types and strides into one
 * AttentionGroup and queues attendAll. That driver gives the worker team tasks made of a batch and
 * key head, a run of query rows and, when the rows are too few to occupy the threads, a range of
 * keys. Key ranges leave partial softmax states, which the calling thread merges into the output
 * afterwards.
 */
#include "cpu-kernels/Attention.h"

#include <mlx/backend/cpu/encoder.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu-kernels/AttentionDriver.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

// Element strides of an operand broadcast to 4 axes [B, H, L, S]: size-1 axes read stride 0.
std::array<std::int64_t, 4> broadcastStrides(const mx::Shape& shape, const mx::Strides& strides) {
  std::array<std::int64_t, 4> out{0, 0, 0, 0};
  const int nd = static_cast<int>(shape.size());
  for (int i = 0; i < nd; ++i) {
    // Shapes align at the right: a mask [L, S] has nd = 2, so its axes land at 2 and 3, while axes
    // 0 and 1 keep stride 0 and the same mask serves all batches and heads.
    const int axis = 4 - nd + i;
    out[axis] = shape[i] == 1 ? 0 : strides[i];
  }
  return out;
}

}  // namespace

// Hq must be a multiple of Hkv. The query heads sharing a key head are treated as one list of
// repeats · L rows: with Hq = 8, Hkv = 2 and L = 3, a group has 12 rows.
void attendAll(const KernelTable& table, AttentionGroup args, AttentionOperand q,
               AttentionOperand k, AttentionOperand v, const char* mask,
               const std::array<std::int64_t, 4>& maskStrides, void* out, int B, int Hq, int Hkv,
               std::size_t qBytes, std::size_t kvBytes, std::size_t outBytes, std::size_t maskBytes,
               const float* sinks) {
  const profile::Scope scope(ProfileKind::attention);
  const int repeats = Hq / Hkv, L = args.L, S = args.S, D = args.D, Dv = args.Dv;
  const std::int64_t outHead = static_cast<std::int64_t>(L) * Dv;
  const int groups = B * Hkv;
  const int rows = repeats * L;
  const int threads = WorkerTeam::shared().threads();
  // Aims at about two tasks per thread over all groups, but cuts no finer than runs of 4 rows, the
  // row block that the scratch size is built on.
  int chunks = std::max(1, std::min((2 * threads + groups - 1) / groups, (rows + 3) / 4));
  if (static_cast<std::int64_t>(rows) * S < 4096) chunks = 1;
  const int chunkRows = (rows + chunks - 1) / chunks;
  // Rounding chunkRows up can leave fewer chunks than asked for: 41 rows in 10 chunks become 5
  // rows each, hence 9 chunks. A tenth would begin at row 45, past the end.
  chunks = (rows + chunkRows - 1) / chunkRows;
  // Where the rows leave threads idle, the keys are cut into ranges of whole blocks, each worth
  // a task: at least kMinSplitWork multiply-adds of a chunk's rows (a decode step's attention
  // over a short history is worth several).
  constexpr std::int64_t kMinSplitWork = 16384;
  const int blockKeys = table.attentionKeys;
  const std::int64_t workPerBlock = static_cast<std::int64_t>(chunkRows) * (D + Dv) * blockKeys;
  // With one row per chunk, D = Dv = 64 and blocks of 64 keys, a block is worth 8192, so a range
  // needs 2 blocks. For S = 1000 there are 16 blocks; one group with one chunk on 8 threads then
  // gets min(16, 16 / 2) = 8 ranges.
  const int splitBlocks = static_cast<int>((kMinSplitWork + workPerBlock - 1) / workPerBlock);
  const int blocks = (S + blockKeys - 1) / blockKeys;
  int splits = 1;
  if (groups * chunks < threads && blocks >= 2 * splitBlocks) {
    splits =
        std::min((2 * threads + groups * chunks - 1) / (groups * chunks), blocks / splitBlocks);
  }
  // The first key of range `split`: a block boundary.
  auto rangeStart = [&](int split) {
    // With 16 blocks and 5 splits the ranges start at blocks 0, 3, 6, 9 and 12. The minimum with S
    // ends the last range at the real key count when the last block is partial. As splits never
    // exceeds blocks, no range is empty.
    return std::min(
        S, static_cast<int>(static_cast<std::int64_t>(split) * blocks / splits) * blockKeys);
  };
  // A row's state is Dv weighted value sums, then the largest score seen, then the sum of the
  // weights relative to that score.
  const std::size_t stateFloats = static_cast<std::size_t>(chunkRows) * (Dv + 2);
  // The calling thread's buffer, shared with the workers (a thread-local would be each one's).
  thread_local std::vector<float> partialBuffer;
  std::vector<float>& partials = partialBuffer;
  // Task t owns the t-th slot of chunkRows states, so the workers write without locking.
  if (splits > 1) partials.resize(static_cast<std::size_t>(groups) * chunks * splits * stateFloats);
  const std::int64_t* qs = q.strides;
  const std::int64_t* ks = k.strides;
  const std::int64_t* vs = v.strides;
  auto groupArgs = [&](int group, int chunk) {
    // Groups run over key heads within a batch. With Hq = 8 and Hkv = 2, group 3 is batch 1, key
    // head 1, and its queries start at head h · repeats = 4.
    const int b = group / Hkv, h = group % Hkv;
    AttentionGroup a = args;
    a.q = q.data + (b * qs[0] + h * repeats * qs[1]) * static_cast<std::int64_t>(qBytes);
    a.qHeadStride = qs[1];
    a.qRowStride = qs[2];
    a.k = k.data + (b * ks[0] + h * ks[1]) * static_cast<std::int64_t>(kvBytes);
    a.kRowStride = ks[2];
    a.v = v.data + (b * vs[0] + h * vs[1]) * static_cast<std::int64_t>(kvBytes);
    a.vRowStride = vs[2];
    a.out = static_cast<char*>(out) + (static_cast<std::int64_t>(b * Hq + h * repeats) * outHead) *
                                          static_cast<std::int64_t>(outBytes);
    a.outHeadStride = outHead;
    a.outRowStride = Dv;
    if (mask) {
      a.mask = mask + (b * maskStrides[0] + h * repeats * maskStrides[1]) *
                          static_cast<std::int64_t>(maskBytes);
      a.maskHeadStride = maskStrides[1];
      a.maskRowStride = maskStrides[2];
      a.maskColumnStride = maskStrides[3];
    }
    // Sinks are per query head and have no batch axis, so b plays no part in the offset.
    if (sinks) a.sinks = sinks + h * repeats;
    a.rowBegin = chunk * chunkRows;
    a.rowEnd = std::min(rows, a.rowBegin + chunkRows);
    return a;
  };
  const std::size_t tasks = static_cast<std::size_t>(groups) * chunks * splits;
  WorkerTeam::shared().parallelFor(tasks, [&](std::size_t t) {
    thread_local std::vector<float> scratch;
    // The split varies fastest, then the chunk, then the group; the merge below indexes the
    // partial states in the same order. With 2 chunks and 3 splits, task 10 is split 1 of chunk 1
    // in group 1.
    const int split = static_cast<int>(t % splits);
    const int chunk = static_cast<int>(t / splits) % chunks;
    const int group = static_cast<int>(t / splits) / chunks;
    AttentionGroup a = groupArgs(group, chunk);
    a.keyBegin = rangeStart(split);
    a.keyEnd = rangeStart(split + 1);
    if (splits > 1) a.partial = partials.data() + t * stateFloats;
    const std::size_t need = attentionScratchFloats(a.rowEnd - a.rowBegin, D, Dv);
    // Grown but never shrunk, so a thread allocates again only for a larger chunk than it has met
    // before.
    if (scratch.size() < need) scratch.resize(need);
    a.scratch = scratch.data();
    table.attention(a);
  });
  // With a single key range no partial states were asked for, so there is nothing to merge.
  if (splits == 1) return;
  // Each row's states over the key ranges, rescaled to their common maximum and normalized.
  std::vector<float> merged(static_cast<std::size_t>(Dv));
  for (int group = 0; group < groups; ++group) {
    for (int chunk = 0; chunk < chunks; ++chunk) {
      const AttentionGroup a = groupArgs(group, chunk);
      const float* base = partials.data() +
                          (static_cast<std::size_t>(group) * chunks + chunk) * splits * stateFloats;
      for (int i = 0; i < a.rowEnd - a.rowBegin; ++i) {
        // The ranges' sums are relative to different maxima and must be brought to one before they
        // are added. With maxima 2 and 0, the second range is weighted by exp(−2), about 0.135;
        // weight sums of 3 and 2 then total about 3.27.
        float top = -std::numeric_limits<float>::infinity();
        for (int sp = 0; sp < splits; ++sp)
          top = std::max(top, base[sp * stateFloats + i * (Dv + 2) + Dv]);
        std::fill(merged.begin(), merged.end(), 0.0f);
        float total = 0.0f;
        for (int sp = 0; sp < splits; ++sp) {
          const float* state = base + sp * stateFloats + static_cast<std::size_t>(i) * (Dv + 2);
          // A maximum of −infinity means that no key in the range counted. Skipping it also keeps
          // −infinity minus −infinity, a NaN, out of the exponent when `top` is −infinity too.
          if (state[Dv] == -std::numeric_limits<float>::infinity()) continue;
          const float weight = std::exp(state[Dv] - top);
          total += weight * state[Dv + 1];
          for (int d = 0; d < Dv; ++d) merged[d] += weight * state[d];
        }
        for (float& m : merged) m /= total;
        // Rows count across the query heads of the group: with L = 3, row 7 is query 1 of the
        // group's head 2.
        const int row = a.rowBegin + i;
        char* o =
            static_cast<char*>(a.out) + ((row / L) * a.outHeadStride + (row % L) * a.outRowStride) *
                                            static_cast<std::int64_t>(outBytes);
        table.narrow(merged.data(), Dv, o, args.outType);
      }
    }
  }
}

namespace {

// Inputs are queries, keys and values, then the mask and the sinks if present. The two flags
// record which optional ones exist, as the input count alone cannot tell a mask from sinks.
class AttentionPrimitive : public KernelPrimitive {
 public:
  // keyLength: the keys and values are the first keyLength positions of those given.
  AttentionPrimitive(mx::Stream stream, Composition composition, float scale, bool causal,
                     bool hasMask, int keyLength, bool hasSinks)
      : KernelPrimitive(stream, std::move(composition)),
        scale_(scale),
        causal_(causal),
        hasMask_(hasMask),
        keyLength_(keyLength),
        hasSinks_(hasSinks) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& q = inputs[0];
    const mx::array& k = inputs[1];
    mx::array& out = outputs[0];
    auto& encoder = begin(inputs, outputs);
    StridedInput qs(q), ks(k), vs(inputs[2]);
    std::optional<StridedInput> ms;
    std::array<std::int64_t, 4> maskStrides{0, 0, 0, 0};
    AttentionGroup args;
    std::size_t maskBytes = 0;
    if (hasMask_) {
      ms.emplace(inputs[3]);
      maskStrides = broadcastStrides(inputs[3].shape(), ms->strides());
      args.maskIsBool = inputs[3].dtype() == mx::bool_;
      if (!args.maskIsBool) args.maskType = elementType(inputs[3].dtype());
      maskBytes = inputs[3].itemsize();
    }
    const int B = q.shape(0), Hq = q.shape(1), Hkv = k.shape(1);
    args.qType = elementType(q.dtype());
    args.kvType = elementType(k.dtype());
    args.outType = elementType(out.dtype());
    args.repeats = Hq / Hkv;
    args.L = q.shape(2);
    // The attended length, not the keys' own axis 2, which may be longer when they are a cache's
    // whole storage.
    args.S = keyLength_;
    args.D = q.shape(3);
    args.Dv = inputs[2].shape(3);
    args.scale = scale_;
    args.causal = causal_;
    const std::size_t qBytes = q.itemsize(), kvBytes = k.itemsize(), outBytes = out.itemsize();
    const KernelTable& table = activeKernels();
    void* outData = out.data<void>();
    std::optional<ContiguousInput> sinks;  // [Hq]
    // Without sinks the type is only a filler and is not read.
    const ElementType sinkType = hasSinks_ ? elementType(inputs.back().dtype()) : args.qType;
    if (hasSinks_) sinks.emplace(inputs.back());
    encoder.dispatch([=]() mutable {
      std::vector<float> sinkLogits;
      if (sinks) {
        sinkLogits.resize(static_cast<std::size_t>(Hq));
        table.widen(sinks->data(), sinkType, Hq, sinkLogits.data());
      }
      attendAll(table, args, {static_cast<const char*>(qs.data()), qs.strides().data()},
                {static_cast<const char*>(ks.data()), ks.strides().data()},
                {static_cast<const char*>(vs.data()), vs.strides().data()},
                ms ? static_cast<const char*>(ms->data()) : nullptr, maskStrides, outData, B, Hq,
                Hkv, qBytes, kvBytes, outBytes, maskBytes, sinks ? sinkLogits.data() : nullptr);
    });
  }

  const char* name() const override { return "CpuAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const AttentionPrimitive&>(other);
    return scale_ == o.scale_ && causal_ == o.causal_ && hasMask_ == o.hasMask_ &&
           keyLength_ == o.keyLength_ && hasSinks_ == o.hasSinks_;
  }

 private:
  float scale_;
  bool causal_;
  bool hasMask_;
  int keyLength_;
  bool hasSinks_;
};

// Whether the kernels cover attention of these queries over S keys of this layout and mask.
bool covered(const mx::array& queries, const mx::array& keys, const mx::array& values, int S,
             bool causal, const std::optional<mx::array>& mask) {
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) return false;
  if (!isKernelFloat(queries.dtype()) || !isKernelFloat(keys.dtype()) ||
      keys.dtype() != values.dtype())
    return false;
  const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2);
  const int D = queries.shape(3), Hkv = keys.shape(1);
  if (keys.shape(0) != B || values.shape(0) != B || values.shape(1) != Hkv ||
      values.shape(2) != keys.shape(2) || keys.shape(3) != D || Hkv < 1 || Hq % Hkv != 0 || L < 1 ||
      S < 1 || D < 1 || values.shape(3) < 1)
    return false;
  // The first causal query sees keys up to S − L, so L = 5 over S = 3 would leave it none.
  if (causal && (mask || L > S)) return false;
  if (mask) {
    if (mask->ndim() > 4 || (mask->dtype() != mx::bool_ && !isKernelFloat(mask->dtype())))
      return false;
    // The mask is held to the attended length S, not to the length of the key storage, and its
    // axes are matched from the right.
    const mx::Shape full = {B, Hq, L, S};
    for (int i = 0; i < static_cast<int>(mask->ndim()); ++i) {
      const int axis = 4 - static_cast<int>(mask->ndim()) + i;
      if (mask->shape(i) != 1 && mask->shape(i) != full[axis]) return false;
    }
  }
  return true;
}

}  // namespace

std::size_t attentionScratchFloats(int rows, int D, int Dv) {
  // Blocks of up to 64 keys and 4 query rows (see the attention body).
  const std::size_t padded = (static_cast<std::size_t>(rows) + 3) / 4 * 4;
  // Rows are padded to whole blocks of 4 for the packed queries. For 5 rows and D = Dv = 64 the
  // terms are 4096 + 4096 + 512 + 330 + 256 = 9290 floats.
  return static_cast<std::size_t>(D) * 64 + 64 * static_cast<std::size_t>(Dv) + padded * D +
         static_cast<std::size_t>(rows) * (Dv + 2) + 4 * 64;
}

std::optional<mx::array> scaledDotProductAttention(
    const mx::array& queries, const mx::array& keys, const mx::array& values, float scale,
    bool causal, const std::optional<mx::array>& mask, Composition composition,
    std::optional<int> keyLength, const std::optional<mx::array>& sinks) {
  // Tested ahead of covered() because the default for S reads the keys' axis 2.
  if (keys.ndim() != 4) return std::nullopt;
  const int S = keyLength.value_or(keys.shape(2));
  if (S > keys.shape(2) || !covered(queries, keys, values, S, causal, mask)) return std::nullopt;
  if (sinks &&
      (sinks->ndim() != 1 || sinks->shape(0) != queries.shape(1) || !isKernelFloat(sinks->dtype())))
    return std::nullopt;
  std::vector<mx::array> inputs = {queries, keys, values};
  // eval_cpu finds the mask at index 3 and the sinks at the back, so this order must hold.
  if (mask) inputs.push_back(*mask);
  if (sinks) inputs.push_back(*sinks);
  mx::Shape shape = {queries.shape(0), queries.shape(1), queries.shape(2), values.shape(3)};
  return mx::array(
      shape, queries.dtype(),
      std::make_shared<AttentionPrimitive>(cpuStream(), std::move(composition), scale, causal,
                                           mask.has_value(), S, sinks.has_value()),
      std::move(inputs));
}

}  // namespace cpu_kernels
