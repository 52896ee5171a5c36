#include "cpu-kernels/Attention.h"

#include <mlx/backend/cpu/encoder.h>

#include <algorithm>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

// Element strides of an operand broadcast to 4 axes [B, H, L, S]: size-1 axes read stride 0.
std::array<std::int64_t, 4> broadcastStrides(const mx::Shape& shape, const mx::Strides& strides) {
  std::array<std::int64_t, 4> out{0, 0, 0, 0};
  const int nd = static_cast<int>(shape.size());
  for (int i = 0; i < nd; ++i) {
    const int axis = 4 - nd + i;
    out[axis] = shape[i] == 1 ? 0 : strides[i];
  }
  return out;
}

class AttentionPrimitive : public KernelPrimitive {
 public:
  AttentionPrimitive(mx::Stream stream, Composition composition, float scale, bool causal,
                     bool hasMask)
      : KernelPrimitive(stream, std::move(composition)),
        scale_(scale),
        causal_(causal),
        hasMask_(hasMask) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& q = inputs[0];
    const mx::array& k = inputs[1];
    mx::array& out = outputs[0];
    allocate(out);
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    StridedInput qs(q), ks(k), vs(inputs[2]);
    std::optional<StridedInput> ms;
    std::array<std::int64_t, 4> maskStrides{0, 0, 0, 0};
    AttentionGroup args;
    if (hasMask_) {
      ms.emplace(inputs[3]);
      maskStrides = broadcastStrides(inputs[3].shape(), ms->strides());
      args.maskIsBool = inputs[3].dtype() == mx::bool_;
      if (!args.maskIsBool) args.maskType = elementType(inputs[3].dtype());
    }
    const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
    const int Hkv = k.shape(1), S = k.shape(2), Dv = inputs[2].shape(3);
    const int repeats = Hq / Hkv;
    args.qType = elementType(q.dtype());
    args.kvType = elementType(k.dtype());
    args.outType = elementType(out.dtype());
    args.repeats = repeats;
    args.L = L;
    args.S = S;
    args.D = D;
    args.Dv = Dv;
    args.scale = scale_;
    args.causal = causal_;
    const std::size_t qBytes = q.itemsize(), kvBytes = k.itemsize(), outBytes = out.itemsize();
    const std::size_t maskBytes = hasMask_ ? inputs[3].itemsize() : 0;
    const KernelTable& table = activeKernels();
    void* outData = out.data<void>();
    encoder.dispatch([=]() mutable {
      const char* qData = static_cast<const char*>(qs.data());
      const char* kData = static_cast<const char*>(ks.data());
      const char* vData = static_cast<const char*>(vs.data());
      const char* mData = ms ? static_cast<const char*>(ms->data()) : nullptr;
      const mx::Strides& qst = qs.strides();
      const mx::Strides& kst = ks.strides();
      const mx::Strides& vst = vs.strides();
      const std::int64_t outHead = static_cast<std::int64_t>(L) * Dv;
      // Groups of query rows sharing one key/value head, cut so that every thread has work.
      const int groups = B * Hkv;
      const int rows = repeats * L;
      const int threads = WorkerTeam::shared().threads();
      int chunks = std::max(1, std::min((2 * threads + groups - 1) / groups, (rows + 3) / 4));
      if (static_cast<std::int64_t>(rows) * S < 4096) chunks = 1;
      const int chunkRows = (rows + chunks - 1) / chunks;
      chunks = (rows + chunkRows - 1) / chunkRows;
      WorkerTeam::shared().parallelFor(
          static_cast<std::size_t>(groups) * chunks, [&](std::size_t t) {
            thread_local std::vector<float> scratch;
            const int group = static_cast<int>(t) / chunks;
            const int chunk = static_cast<int>(t) % chunks;
            const int b = group / Hkv, h = group % Hkv;
            AttentionGroup a = args;
            a.q = qData + (b * qst[0] + h * repeats * qst[1]) * static_cast<std::int64_t>(qBytes);
            a.qHeadStride = qst[1];
            a.qRowStride = qst[2];
            a.k = kData + (b * kst[0] + h * kst[1]) * static_cast<std::int64_t>(kvBytes);
            a.kRowStride = kst[2];
            a.v = vData + (b * vst[0] + h * vst[1]) * static_cast<std::int64_t>(kvBytes);
            a.vRowStride = vst[2];
            a.out = static_cast<char*>(outData) +
                    (static_cast<std::int64_t>(b * Hq + h * repeats) * outHead) *
                        static_cast<std::int64_t>(outBytes);
            a.outHeadStride = outHead;
            a.outRowStride = Dv;
            if (mData) {
              a.mask = mData + (b * maskStrides[0] + h * repeats * maskStrides[1]) *
                                   static_cast<std::int64_t>(maskBytes);
              a.maskHeadStride = maskStrides[1];
              a.maskRowStride = maskStrides[2];
              a.maskColumnStride = maskStrides[3];
            }
            a.rowBegin = chunk * chunkRows;
            a.rowEnd = std::min(rows, a.rowBegin + chunkRows);
            const std::size_t need = attentionScratchFloats(a.rowEnd - a.rowBegin, D, Dv);
            if (scratch.size() < need) scratch.resize(need);
            a.scratch = scratch.data();
            table.attention(a);
          });
    });
  }

  const char* name() const override { return "CpuAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const AttentionPrimitive&>(other);
    return scale_ == o.scale_ && causal_ == o.causal_ && hasMask_ == o.hasMask_;
  }

 private:
  float scale_;
  bool causal_;
  bool hasMask_;
};

}  // namespace

std::size_t attentionScratchFloats(int rows, int D, int Dv) {
  // Blocks of up to 64 keys and 4 query rows (see the attention body).
  const std::size_t padded = (static_cast<std::size_t>(rows) + 3) / 4 * 4;
  return static_cast<std::size_t>(D) * 64 + 64 * static_cast<std::size_t>(Dv) + padded * D +
         static_cast<std::size_t>(rows) * (Dv + 2) + 4 * 64;
}

std::optional<mx::array> scaledDotProductAttention(const mx::array& queries, const mx::array& keys,
                                                   const mx::array& values, float scale,
                                                   bool causal,
                                                   const std::optional<mx::array>& mask,
                                                   Composition composition) {
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) return std::nullopt;
  if (!isKernelFloat(queries.dtype()) || !isKernelFloat(keys.dtype()) ||
      keys.dtype() != values.dtype())
    return std::nullopt;
  const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2);
  const int D = queries.shape(3);
  const int Hkv = keys.shape(1), S = keys.shape(2);
  if (keys.shape(0) != B || values.shape(0) != B || values.shape(1) != Hkv ||
      values.shape(2) != S || keys.shape(3) != D || Hkv < 1 || Hq % Hkv != 0 || L < 1 || S < 1 ||
      D < 1 || values.shape(3) < 1)
    return std::nullopt;
  if (causal && (mask || L > S)) return std::nullopt;
  std::vector<mx::array> inputs = {queries, keys, values};
  if (mask) {
    if (mask->ndim() > 4 || (mask->dtype() != mx::bool_ && !isKernelFloat(mask->dtype())))
      return std::nullopt;
    const mx::Shape full = {B, Hq, L, S};
    for (int i = 0; i < static_cast<int>(mask->ndim()); ++i) {
      const int axis = 4 - static_cast<int>(mask->ndim()) + i;
      if (mask->shape(i) != 1 && mask->shape(i) != full[axis]) return std::nullopt;
    }
    inputs.push_back(*mask);
  }
  mx::Shape shape = {B, Hq, L, values.shape(3)};
  return mx::array(shape, queries.dtype(),
                   std::make_shared<AttentionPrimitive>(cpuStream(), std::move(composition), scale,
                                                        causal, mask.has_value()),
                   std::move(inputs));
}

}  // namespace cpu_kernels
