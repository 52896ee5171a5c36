/*
 * Runs whole pieces of a transformer layer as single MLX primitives for a few float32 rows: a
 * gated MLP with its norm and residual, one decoding step of attention including the cache write,
 * and several projections of one input. The builders at the end validate shapes and types, append
 * the arrays to one flat input list and describe them by ProjectionLayout; any mismatch returns
 * nothing. The primitives walk that list in the same order, so builder and eval_cpu must change
 * together. Intermediate rows live in a thread-local buffer of the thread that runs the queued
 * task, and the worker team is used inside the steps.
 */
#include "cpu-kernels/Blocks.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu-kernels/AttentionDriver.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/ProductDrivers.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/Rotary.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

// Rows up to which the blocks serve: those of the vector products.
constexpr int kBlockRows = 16;
// The rotary body keeps one row's angles on the stack.
constexpr int kMaxRotaryDimensions = 1024;

// How a projection's arrays are laid out among the primitive's inputs.
struct ProjectionLayout {
  bool quantized = false;
  int groupSize = 0;
  int bits = 0;
  bool biases = true;  // quantized: without them the codes are signed
  // The weight has the shape [N, K]: N outputs from K inputs.
  int N = 0;
  int K = 0;
  // How far to advance in the input list to pass this projection: codes, scales and optional
  // biases, or one dense matrix. A projection's own bias vector is not counted.
  int inputs() const { return quantized ? (biases ? 3 : 2) : 1; }
};

// Compares the layout's fields one by one; a field added to the struct must be added here as well.
bool sameLayout(const ProjectionLayout& a, const ProjectionLayout& b) {
  return a.quantized == b.quantized && a.groupSize == b.groupSize && a.bits == b.bits &&
         a.biases == b.biases && a.N == b.N && a.K == b.K;
}

// The projection whose arrays start at input `first`, read from inside the kernel.
VectorProjection projectionOf(const ProjectionLayout& layout, std::vector<ContiguousInput>& in,
                              const std::vector<ElementType>& types, std::size_t first,
                              const ProductOutput& out) {
  VectorProjection p;
  p.quantized = layout.quantized;
  p.N = layout.N;
  p.out = out;
  if (!layout.quantized) {
    // Only the dense form reads types[first]. For quantized weights that slot belongs to the
    // codes, and the element type comes from the scales at first + 1.
    p.dense = {in[first].data(), types[first], layout.K};
    return p;
  }
  const int groups = layout.K / layout.groupSize;
  p.q.codes = static_cast<const std::uint8_t*>(in[first].data());
  // A row of K = 128 codes of 4 bits takes 64 bytes.
  p.q.rowBytes = static_cast<std::int64_t>(layout.K) * layout.bits / 8;
  p.q.scales = in[first + 1].data();
  p.q.biases = layout.biases ? in[first + 2].data() : nullptr;
  p.q.scaleType = types[first + 1];
  // Scales and biases are dense [N, groups], so going down one row skips `groups` elements: 2 for
  // K = 128 in groups of 64.
  p.q.groupStride = groups;
  p.q.biasStride = groups;
  p.q.bits = layout.bits;
  p.q.groupSize = layout.groupSize;
  return p;
}

// out = h + rmsNorm(branch)·weight for float32 rows: out and branch at stride D, h at hStride.
void postNormResidual(const KernelTable& table, const float* branch, const void* weight, float eps,
                      const float* h, std::int64_t hStride, float* out, int M, int D) {
  // The norm fills all of `out` before h is read, so `out` must not overlap h. The residual has to
  // come after the norm, which must see the branch alone.
  NormRows norm;
  norm.x = branch;
  norm.xStride = D;
  norm.weight = weight;
  norm.out = out;
  norm.outStride = D;
  norm.D = D;
  norm.eps = eps;
  table.rmsNorm(norm, 0, M);
  for (int r = 0; r < M; ++r) {
    float* row = out + static_cast<std::int64_t>(r) * D;
    const float* residual = h + r * hStride;
    for (int i = 0; i < D; ++i) row[i] += residual[i];
  }
}

// Inputs are h, the norm weight, the arrays of gate, up and down in turn, and last the post norm's
// weight if there is one.
class GatedMLPBlockPrimitive : public KernelPrimitive {
 public:
  GatedMLPBlockPrimitive(mx::Stream stream, Composition composition, float eps,
                         Activation activation, std::array<ProjectionLayout, 3> layouts,
                         std::optional<float> postEps)
      : KernelPrimitive(stream, std::move(composition)),
        eps_(eps),
        activation_(activation),
        layouts_(layouts),
        postEps_(postEps) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& h = inputs[0];
    const int D = h.shape(-1);
    // All leading axes are flattened into rows: an h of shape [2, 3, D] gives M = 6.
    const int M = static_cast<int>(h.size() / D);
    const int I = layouts_[0].N;
    auto& encoder = begin(inputs, outputs);
    RowInput hRows(h);
    std::vector<ContiguousInput> in;
    std::vector<ElementType> types;
    // Starting at 1 shifts the indices: in[i] is inputs[i + 1], which puts the norm weight at
    // in[0] and the gate's first array at in[1].
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      in.emplace_back(inputs[i]);
      // Quantized codes are uint32, which is no kernel element type. Their slot gets a filler that
      // is not read, so that `types` keeps the same indices as `in`.
      types.push_back(inputs[i].dtype() == mx::uint32 ? ElementType::float32
                                                      : elementType(inputs[i].dtype()));
    }
    void* outData = outputs[0].data<void>();
    const float eps = eps_;
    const Activation activation = activation_;
    const auto layouts = layouts_;
    const std::optional<float> postEps = postEps_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      const profile::Scope scope(ProfileKind::fusedBlocks);
      thread_local std::vector<float> buffer;
      // Room for two sets of rows of width D (n and branch) and two of width I (g and u). With M =
      // 1, D = 4 and I = 8 that is 24 floats, with g at 4, u at 12 and branch at 20.
      buffer.resize(static_cast<std::size_t>(M) * (2 * D + 2 * static_cast<std::size_t>(I)));
      float* n = buffer.data();
      float* g = n + static_cast<std::size_t>(M) * D;
      float* u = g + static_cast<std::size_t>(M) * I;
      float* branch = u + static_cast<std::size_t>(M) * I;
      const void* hData = hRows.data();
      NormRows norm;
      norm.x = hData;
      norm.xStride = hRows.stride();
      norm.weight = in[0].data();
      norm.out = n;
      norm.outStride = D;
      norm.D = D;
      norm.eps = eps;
      table.rmsNorm(norm, 0, M);
      // Gate and up in one pass over the normalized rows.
      const std::size_t upAt = 1 + layouts[0].inputs();
      // With a dense gate and an up projection that has quantization biases, up starts at 2 and
      // down at 5.
      const std::size_t downAt = upAt + layouts[1].inputs();
      const VectorProjection gateUp[2] = {
          projectionOf(layouts[0], in, types, 1, {g, ElementType::float32, I}),
          projectionOf(layouts[1], in, types, upAt, {u, ElementType::float32, I})};
      vectorProducts(table, {n, ElementType::float32, D}, M, D, gateUp, 2);
      // The result overwrites the gate rows in g. That works in place, and with ranges cut
      // anywhere, because an element depends only on the same position in g and u.
      const ActivationSpan span{g, u, g, ElementType::float32, activation};
      WorkerTeam::shared().parallelRanges(
          static_cast<std::int64_t>(M) * I, 8,
          [&](std::int64_t i0, std::int64_t i1) { table.activation(span, i0, i1); });
      // Without a post norm the product writes the final output and adds h itself. With one, it
      // goes to `branch` first, since h may be added only after normalizing.
      ProductOutput out{postEps ? branch : outData, ElementType::float32, D};
      if (!postEps) out.residual = {hData, ElementType::float32, hRows.stride()};
      const VectorProjection down = projectionOf(layouts[2], in, types, downAt, out);
      vectorProducts(table, {g, ElementType::float32, I}, M, I, &down, 1);
      // The post norm's weight is the last input, because gatedMLPBlock appends it after the
      // projections.
      if (postEps)
        postNormResidual(table, branch, in.back().data(), *postEps,
                         static_cast<const float*>(hData), hRows.stride(),
                         static_cast<float*>(outData), M, D);
    });
  }

  const char* name() const override { return "CpuGatedMLPBlock"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const GatedMLPBlockPrimitive&>(other);
    // The layouts take part because two blocks with equal settings can still read their input
    // lists differently.
    return eps_ == o.eps_ && activation_ == o.activation_ && postEps_ == o.postEps_ &&
           sameLayout(layouts_[0], o.layouts_[0]) && sameLayout(layouts_[1], o.layouts_[1]) &&
           sameLayout(layouts_[2], o.layouts_[2]);
  }

 private:
  float eps_;
  Activation activation_;
  std::array<ProjectionLayout, 3> layouts_;
  std::optional<float> postEps_;  // the post norm's, when the block has one
};

// Rotated rows of one decoding step: rows of x at stride D, each written at out + r·outStride.
RotaryRows stepRotation(const AttentionBlockShape& shape, const float* x,
                        const std::int64_t* rowOffsets, float* out, std::int64_t outStride,
                        const float* position, const float* inverse) {
  RotaryRows r;
  // x is addressed through rowOffsets, the output through outStride, so rows packed tightly can be
  // written far apart, as the key storage needs.
  r.x = x;
  r.rowOffsets = rowOffsets;
  r.out = out;
  r.outStride = outStride;
  r.D = shape.headDim;
  r.dimensions = shape.rotaryDimensions;
  r.traditional = shape.traditional;
  r.positions = position;
  r.inverseFrequencies = inverse;
  return r;
}

// One token's pass through attention, with three outputs: the new hidden row and the key and value
// storages with this step written in. Inputs are h, the norm weight, the four projections with
// their biases, the query and key norms, the post norm's weight, the rotary frequencies (the
// optional ones only if present), and last the two storages.
class AttentionBlockPrimitive : public KernelPrimitive {
 public:
  AttentionBlockPrimitive(mx::Stream stream, Composition composition, AttentionBlockShape shape,
                          AttentionStep step, std::array<ProjectionLayout, 4> layouts,
                          std::array<bool, 4> biased, bool headNorms, std::optional<float> postEps,
                          bool frequencies)
      : KernelPrimitive(stream, std::move(composition)),
        shape_(shape),
        step_(step),
        layouts_(layouts),
        biased_(biased),
        headNorms_(headNorms),
        postEps_(postEps),
        frequencies_(frequencies) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    // The hidden row gets fresh memory, so it never overlaps h, which is still read for the
    // residual at the very end.
    outputs[0].set_data(mx::allocator::malloc(outputs[0].nbytes()));
    // The storage is written in place unless something else still holds it; then into a copy,
    // as the framework's slice update does. The other outputs hold copies of the inputs until
    // the evaluation ends, which must not count as holders: they are let go of here.
    const std::size_t keysAt = inputs.size() - 2;
    for (auto& out : outputs) {
      // The list being iterated over may be the very vector passed in as `inputs`. Clearing that
      // one would destroy the arrays still read below, so it is recognized by its address.
      if (&out.inputs() != &inputs) out.inputs().clear();
    }
    // The kernel holds the storage it copies from only: a hold on written storage would keep
    // the next step (evaluated while this one may still wait to run) from writing in place.
    std::optional<ContiguousInput> sources[2];
    for (int i = 0; i < 2; ++i) {
      const mx::array& storage = inputs[keysAt + i];
      // Sharing the buffer makes a step cost one slot per head instead of a copy of the whole
      // storage. The layout matters as well, because the task computes addresses from capacity and
      // D alone.
      if (storage.is_donatable() && storage.flags().row_contiguous) {
        outputs[1 + i].copy_shared_buffer(storage);
      } else {
        // Only the memory is set up here; the contents are copied inside the task.
        outputs[1 + i].set_data(mx::allocator::malloc(outputs[1 + i].nbytes()));
        sources[i].emplace(storage);
      }
    }
    for (auto& out : outputs) encoder.set_output_array(out);
    RowInput hRows(inputs[0]);
    std::vector<ContiguousInput> in;
    std::vector<ElementType> types;
    // Stops short of the storages, so they are not held through `in`, and in.back() is the rotary
    // frequencies when those were given.
    for (std::size_t i = 1; i < keysAt; ++i) {
      in.emplace_back(inputs[i]);
      types.push_back(inputs[i].dtype() == mx::uint32 ? ElementType::float32
                                                      : elementType(inputs[i].dtype()));
    }
    void* outData = outputs[0].data<void>();
    float* keysOut = outputs[1].data<float>();
    float* valuesOut = outputs[2].data<float>();
    const std::size_t storageBytes = outputs[1].nbytes();
    // Positions the storage has room for; the step attends to the first step.attended of them.
    const int capacity = outputs[1].shape(2);
    const int H = inputs[0].shape(-1);
    const AttentionBlockShape shape = shape_;
    const AttentionStep step = step_;
    const auto layouts = layouts_;
    const auto biased = biased_;
    const bool headNorms = headNorms_;
    const std::optional<float> postEps = postEps_;
    const bool frequencies = frequencies_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      const profile::Scope scope(ProfileKind::fusedBlocks);
      const int Hq = shape.heads, Hkv = shape.kvHeads, D = shape.headDim;
      const std::size_t qWidth = static_cast<std::size_t>(Hq) * D;
      const std::size_t kvWidth = static_cast<std::size_t>(Hkv) * D;
      for (int i = 0; i < 2; ++i) {
        // Must come before the slot is written below, or the old contents would overwrite this
        // step's key and value.
        if (sources[i]) std::memcpy(i == 0 ? keysOut : valuesOut, sources[i]->data(), storageBytes);
      }
      thread_local std::vector<float> buffer;
      // Holds n and branch of width H, then q, qRotated and o of width Hq · D, and k and v of
      // width Hkv · D. For H = 32, 4 query heads, 2 key heads and D = 8 that is 64 + 96 + 32 = 192
      // floats, with branch at 160.
      buffer.resize(2 * static_cast<std::size_t>(H) + 3 * qWidth + 2 * kvWidth);
      float* n = buffer.data();
      float* q = n + H;
      float* qRotated = q + qWidth;
      float* o = qRotated + qWidth;
      float* k = o + qWidth;
      float* v = k + kvWidth;
      float* branch = v + kvWidth;
      const void* hData = hRows.data();
      NormRows norm;
      norm.x = hData;
      norm.xStride = H;
      norm.weight = in[0].data();
      norm.out = n;
      norm.outStride = H;
      norm.D = H;
      norm.eps = shape.normEps;
      // A single row is normalized, because attentionBlock admits only h of shape [1, 1, H].
      table.rmsNorm(norm, 0, 1);
      // The inputs of each projection, its bias after them.
      std::size_t at[5];
      at[0] = 1;
      // A running sum of input counts, so at[4] is the first index after the projections. Four
      // dense projections with biases on the first three give 1, 3, 5, 7 and 8.
      for (int i = 0; i < 4; ++i) at[i + 1] = at[i] + layouts[i].inputs() + (biased[i] ? 1 : 0);
      auto projection = [&](int i, float* out, int width) {
        ProductOutput po{out, ElementType::float32, width};
        // The bias vector sits right after the projection's weight arrays, and the product adds
        // it, so it is already in the rows when a head norm or post norm reads them.
        if (biased[i]) {
          const std::size_t b = at[i] + layouts[i].inputs();
          po.bias = in[b].data();
          po.biasType = types[b];
        }
        return po;
      };
      const VectorProjection qkv[3] = {
          projectionOf(layouts[0], in, types, at[0], projection(0, q, static_cast<int>(qWidth))),
          projectionOf(layouts[1], in, types, at[1], projection(1, k, static_cast<int>(kvWidth))),
          projectionOf(layouts[2], in, types, at[2], projection(2, v, static_cast<int>(kvWidth)))};
      // Queries, keys and values come from one call over the same normalized row.
      vectorProducts(table, {n, ElementType::float32, H}, 1, H, qkv, 3);
      if (headNorms) {
        // Normalizes in place and treats the one wide row as a stack of heads: Hq rows of D for
        // the queries, Hkv rows for the keys. The query weight is at at[4], the key weight after
        // it.
        for (int i = 0; i < 2; ++i) {
          NormRows heads;
          heads.x = i == 0 ? q : k;
          heads.xStride = D;
          heads.weight = in[at[4] + i].data();
          heads.out = i == 0 ? q : k;
          heads.outStride = D;
          heads.D = D;
          heads.eps = shape.headNormEps;
          table.rmsNorm(heads, 0, i == 0 ? Hq : Hkv);
        }
      }
      // Inverse frequencies as the rotary kernel takes them: from the base, or the reciprocals
      // of the given frequencies.
      const int half = shape.rotaryDimensions / 2;
      thread_local std::vector<float> given;
      thread_local std::vector<std::int64_t> rowOffsets;
      const float* inverse;
      if (frequencies) {
        given.resize(static_cast<std::size_t>(half));
        // Read as float32 without looking at `types`, since attentionBlock accepts no other type
        // here.
        table.widen(in.back().data(), ElementType::float32, half, given.data());
        // The given values are frequencies and the kernel takes inverse ones, so 4 becomes 0.25.
        for (float& f : given) f = 1.0f / f;
        inverse = given.data();
      } else {
        inverse = inverseFrequencies(shape.base, shape.rotaryDimensions).data();
      }
      rowOffsets.resize(static_cast<std::size_t>(std::max(Hq, Hkv)));
      // Head r starts at r · D in both q and k. One table sized for the larger head count
      // therefore serves the two rotations.
      for (std::size_t r = 0; r < rowOffsets.size(); ++r)
        rowOffsets[r] = static_cast<std::int64_t>(r) * D;
      // All heads belong to the same token, so they share one scaled position: step 10 with a
      // scale of 0.5 rotates by position 5.
      std::vector<float> positions(rowOffsets.size(),
                                   shape.rotaryScale * static_cast<float>(step.position));
      // Heads in the storage are a full capacity apart, however few positions are in use.
      const std::int64_t headStride = static_cast<std::int64_t>(capacity) * D;
      table.rotary(
          stepRotation(shape, q, rowOffsets.data(), qRotated, D, positions.data(), inverse), 0, Hq);
      // This step's keys rotated straight into the storage, its values copied there.
      table.rotary(stepRotation(shape, k, rowOffsets.data(),
                                keysOut + static_cast<std::int64_t>(step.slot) * D, headStride,
                                positions.data(), inverse),
                   0, Hkv);
      // Values are not rotated, so a plain copy of D floats per head is enough.
      for (int head = 0; head < Hkv; ++head)
        std::memcpy(valuesOut + head * headStride + static_cast<std::int64_t>(step.slot) * D,
                    v + static_cast<std::size_t>(head) * D, sizeof(float) * D);
      AttentionGroup args;
      args.repeats = Hq / Hkv;
      args.L = 1;
      // Limits the read to the attended positions; the rest of the storage is not touched.
      args.S = step.attended;
      args.D = D;
      args.Dv = D;
      args.scale = shape.scale;
      // With one batch and one query row, only the head stride D moves the query pointer.
      const std::int64_t qStrides[4] = {static_cast<std::int64_t>(qWidth), D, D, 1};
      const std::int64_t kvStrides[4] = {Hkv * headStride, headStride, D, 1};
      // No mask is passed, so the token attends to all of the first step.attended positions,
      // whatever their order in the storage. The result in `o` is row contiguous, which makes the
      // heads' outputs one row of Hq · D.
      attendAll(table, args, {reinterpret_cast<const char*>(qRotated), qStrides},
                {reinterpret_cast<const char*>(keysOut), kvStrides},
                {reinterpret_cast<const char*>(valuesOut), kvStrides}, nullptr, {0, 0, 0, 0}, o, 1,
                Hq, Hkv, sizeof(float), sizeof(float), sizeof(float), 0, nullptr);
      // Given a post norm, the product with its bias goes to `branch`, and the residual waits
      // until that has been normalized.
      ProductOutput out = projection(3, postEps ? branch : static_cast<float*>(outData), H);
      if (!postEps) out.residual = {hData, ElementType::float32, H};
      const VectorProjection output = projectionOf(layouts[3], in, types, at[3], out);
      // The heads' outputs lie side by side in `o`, so they enter the output projection as one row
      // without rearranging.
      vectorProducts(table, {o, ElementType::float32, static_cast<std::int64_t>(qWidth)}, 1,
                     static_cast<int>(qWidth), &output, 1);
      // The weight follows the two head norms if they exist. It is not looked up with in.back(),
      // since the rotary frequencies may come after it.
      if (postEps)
        postNormResidual(table, branch, in[at[4] + (headNorms ? 2 : 0)].data(), *postEps,
                         static_cast<const float*>(hData), H, static_cast<float*>(outData), 1, H);
    });
  }

  const char* name() const override { return "CpuAttentionBlock"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const AttentionBlockPrimitive&>(other);
    const AttentionBlockShape &a = shape_, &b = o.shape_;
    for (int i = 0; i < 4; ++i) {
      if (!sameLayout(layouts_[i], o.layouts_[i])) return false;
    }
    // The step's position, slot and length live in the primitive and not in an input array, so
    // they must be compared; otherwise nodes of different steps could pass for the same work.
    return step_.position == o.step_.position && step_.slot == o.step_.slot &&
           step_.attended == o.step_.attended && biased_ == o.biased_ &&
           headNorms_ == o.headNorms_ && postEps_ == o.postEps_ && frequencies_ == o.frequencies_ &&
           a.heads == b.heads && a.kvHeads == b.kvHeads && a.headDim == b.headDim &&
           a.normEps == b.normEps && a.headNormEps == b.headNormEps && a.scale == b.scale &&
           a.rotaryDimensions == b.rotaryDimensions && a.traditional == b.traditional &&
           a.base == b.base && a.rotaryScale == b.rotaryScale;
  }

 private:
  AttentionBlockShape shape_;
  AttentionStep step_;
  std::array<ProjectionLayout, 4> layouts_;
  std::array<bool, 4> biased_;
  bool headNorms_;
  std::optional<float> postEps_;  // the post norm's, when the block has one
  bool frequencies_;
};

// Applies up to four projections to the same rows in one call, with one output array per
// projection.
class JointProjectionsPrimitive : public KernelPrimitive {
 public:
  JointProjectionsPrimitive(mx::Stream stream, Composition composition,
                            std::vector<ProjectionLayout> layouts, std::vector<bool> biased)
      : KernelPrimitive(stream, std::move(composition)),
        layouts_(std::move(layouts)),
        biased_(std::move(biased)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& x = inputs[0];
    const int K = x.shape(-1);
    const int M = static_cast<int>(x.size() / K);
    auto& encoder = begin(inputs, outputs);
    RowInput xRows(x);
    std::vector<ContiguousInput> in;
    std::vector<ElementType> types;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      in.emplace_back(inputs[i]);
      types.push_back(inputs[i].dtype() == mx::uint32 ? ElementType::float32
                                                      : elementType(inputs[i].dtype()));
    }
    std::vector<void*> outData;
    // Taken after begin(), in the order of the projections.
    for (auto& out : outputs) outData.push_back(out.data<void>());
    const auto layouts = layouts_;
    const auto biased = biased_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      // A fixed array suffices because jointProjections refuses more than four.
      VectorProjection projections[4];
      // Starts at 0, not at 1 as in the blocks, since no norm weight precedes the projections
      // here.
      std::size_t at = 0;
      for (std::size_t i = 0; i < layouts.size(); ++i) {
        ProductOutput out{outData[i], ElementType::float32, layouts[i].N};
        const std::size_t first = at;
        // Moves past the weight arrays to where the optional bias lies. `first` keeps the start
        // for projectionOf.
        at += layouts[i].inputs();
        if (biased[i]) {
          out.bias = in[at].data();
          out.biasType = types[at];
          ++at;
        }
        projections[i] = projectionOf(layouts[i], in, types, first, out);
      }
      vectorProducts(table, {xRows.data(), ElementType::float32, xRows.stride()}, M, K, projections,
                     static_cast<int>(layouts.size()));
    });
  }

  const char* name() const override { return "CpuJointProjections"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const JointProjectionsPrimitive&>(other);
    // The sizes are compared first so that the loop can index both lists.
    if (layouts_.size() != o.layouts_.size() || biased_ != o.biased_) return false;
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
      if (!sameLayout(layouts_[i], o.layouts_[i])) return false;
    }
    return true;
  }

 private:
  std::vector<ProjectionLayout> layouts_;
  std::vector<bool> biased_;
};

// The layout of a projection [N, K] and its arrays, appended to inputs; nothing when the
// kernels do not read it.
std::optional<ProjectionLayout> projectionInputs(const BlockProjection& p, int N, int K,
                                                 std::vector<mx::array>& inputs) {
  // The checks come before the appends, so a rejected projection leaves `inputs` as it was.
  ProjectionLayout layout;
  layout.N = N;
  layout.K = K;
  if (p.dense) {
    const mx::array& w = *p.dense;
    if (!isKernelFloat(w.dtype()) || w.shape() != mx::Shape{N, K}) return std::nullopt;
    inputs.push_back(w);
    return layout;
  }
  if (!p.quantized) return std::nullopt;
  const QuantizedWeight& q = *p.quantized;
  // Codes are packed into 32-bit words: K = 128 at 4 bits makes 16 words per row. The separate
  // remainder test is needed because the division would silently drop a partly filled word.
  if (!supportedQuantization(q.groupSize, q.bits) || q.codes.dtype() != mx::uint32 ||
      !isKernelFloat(q.scales.dtype()) || (q.biases && q.biases->dtype() != q.scales.dtype()) ||
      K % q.groupSize != 0 ||
      q.codes.shape() !=
          mx::Shape{N, static_cast<int>(static_cast<std::int64_t>(K) * q.bits / 32)} ||
      static_cast<std::int64_t>(K) * q.bits % 32 != 0 ||
      q.scales.shape() != mx::Shape{N, K / q.groupSize} ||
      (q.biases && q.biases->shape() != q.scales.shape()))
    return std::nullopt;
  layout.quantized = true;
  layout.groupSize = q.groupSize;
  layout.bits = q.bits;
  layout.biases = q.biases.has_value();
  // projectionOf expects exactly this order: codes, scales, biases.
  inputs.insert(inputs.end(), {q.codes, q.scales});
  if (q.biases) inputs.push_back(*q.biases);
  return layout;
}

// A float32 norm weight [D].
bool normOver(const BlockNorm& norm, int D) {
  return norm.weight.dtype() == mx::float32 && norm.weight.shape() == mx::Shape{D};
}

// Reads the output count from the weight before its shape has been checked. An absent weight or
// one that is not two-dimensional gives 0, which the callers reject.
int outputsOf(const BlockProjection& p) {
  if (p.dense) return p.dense->ndim() == 2 ? p.dense->shape(0) : 0;
  return p.quantized && p.quantized->codes.ndim() == 2 ? p.quantized->codes.shape(0) : 0;
}

}  // namespace

std::optional<std::vector<mx::array>> jointProjections(
    const mx::array& x, const std::vector<BlockProjection>& projections,
    const std::vector<std::optional<mx::array>>& biases, Composition composition) {
  // Ruling out an empty x here also makes its last axis nonzero, which the division below relies
  // on.
  if (x.dtype() != mx::float32 || x.ndim() < 1 || x.size() == 0 || projections.empty() ||
      projections.size() > 4 || biases.size() != projections.size())
    return std::nullopt;
  const int K = x.shape(-1);
  if (x.size() / K > kBlockRows) return std::nullopt;
  std::vector<mx::array> inputs = {x};
  std::vector<ProjectionLayout> layouts;
  std::vector<bool> biased;
  std::vector<mx::Shape> shapes;
  for (std::size_t i = 0; i < projections.size(); ++i) {
    const int N = outputsOf(projections[i]);
    // Also catches a projection with neither a dense nor a quantized weight.
    if (N <= 0) return std::nullopt;
    auto layout = projectionInputs(projections[i], N, K, inputs);
    if (!layout) return std::nullopt;
    const auto& bias = biases[i];
    if (bias) {
      if (!isKernelFloat(bias->dtype()) || bias->shape() != mx::Shape{N}) return std::nullopt;
      // Appended directly after its projection's arrays, where eval_cpu looks for it.
      inputs.push_back(*bias);
    }
    layouts.push_back(*layout);
    biased.push_back(bias.has_value());
    // Keeps the leading axes of x and replaces the last: [1, 2, K] gives [1, 2, N].
    mx::Shape shape = x.shape();
    shape.back() = N;
    shapes.push_back(std::move(shape));
  }
  return mx::array::make_arrays(
      std::move(shapes), std::vector<mx::Dtype>(projections.size(), mx::float32),
      std::make_shared<JointProjectionsPrimitive>(cpuStream(), std::move(composition),
                                                  std::move(layouts), std::move(biased)),
      std::move(inputs));
}

std::optional<mx::array> gatedMLPBlock(const mx::array& h, const mx::array& normWeight, float eps,
                                       const BlockProjection& gate, const BlockProjection& up,
                                       const BlockProjection& down, Activation activation,
                                       const std::optional<BlockNorm>& postNorm,
                                       Composition composition) {
  if (h.dtype() != mx::float32 || h.ndim() < 1 || h.size() == 0 ||
      normWeight.dtype() != mx::float32 || normWeight.ndim() != 1 ||
      normWeight.shape(0) != h.shape(-1) || (postNorm && !normOver(*postNorm, h.shape(-1))))
    return std::nullopt;
  const int D = h.shape(-1);
  // Counts rows over all leading axes, so [4, 5, D] is 20 rows and is refused, while [4, 4, D]
  // just fits.
  if (h.size() / D > kBlockRows) return std::nullopt;
  // The hidden width is taken from the gate alone; the shape table below then holds up and down to
  // it.
  const int I = outputsOf(gate);
  if (I <= 0) return std::nullopt;
  std::vector<mx::array> inputs = {h, normWeight};
  std::array<ProjectionLayout, 3> layouts;
  const BlockProjection* projections[3] = {&gate, &up, &down};
  const int shapes[3][2] = {{I, D}, {I, D}, {D, I}};
  for (int i = 0; i < 3; ++i) {
    auto layout = projectionInputs(*projections[i], shapes[i][0], shapes[i][1], inputs);
    // The inputs gathered so far are simply dropped with the local vector.
    if (!layout) return std::nullopt;
    layouts[i] = *layout;
  }
  std::optional<float> postEps;
  if (postNorm) {
    inputs.push_back(postNorm->weight);
    postEps = postNorm->eps;
  }
  return mx::array(h.shape(), mx::float32,
                   std::make_shared<GatedMLPBlockPrimitive>(cpuStream(), std::move(composition),
                                                            eps, activation, layouts, postEps),
                   std::move(inputs));
}

// Accepts one token of one batch, h of shape [1, 1, H], and returns the new h and the two
// storages. Nothing is returned unless all the conditions hold, so eval_cpu does not check again.
std::optional<std::vector<mx::array>> attentionBlock(
    const mx::array& h, const mx::array& normWeight, const std::array<BlockProjection, 4>& qkvo,
    const std::array<std::optional<mx::array>, 4>& biases,
    const std::optional<mx::array>& queryNorm, const std::optional<mx::array>& keyNorm,
    const std::optional<BlockNorm>& postNorm, const std::optional<mx::array>& rotaryFrequencies,
    const mx::array& keys, const mx::array& values, const AttentionStep& step,
    const AttentionBlockShape& shape, Composition composition) {
  const int Hq = shape.heads, Hkv = shape.kvHeads, D = shape.headDim;
  // The slot must lie below the attended length, so that the token sees its own key. The query and
  // key norms come as a pair or not at all. The rotary width must be even, as it uses one
  // frequency for two dimensions, and the negated test on the base also turns away a NaN.
  if (h.dtype() != mx::float32 || h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1 ||
      normWeight.dtype() != mx::float32 || normWeight.shape() != mx::Shape{h.shape(2)} || Hkv < 1 ||
      Hq < 1 || Hq % Hkv != 0 || D < 1 || step.position < 0 || step.slot < 0 ||
      step.slot >= step.attended || (postNorm && !normOver(*postNorm, h.shape(2))) ||
      queryNorm.has_value() != keyNorm.has_value() || shape.rotaryDimensions <= 0 ||
      shape.rotaryDimensions % 2 != 0 || shape.rotaryDimensions > D ||
      shape.rotaryDimensions > kMaxRotaryDimensions || (!rotaryFrequencies && !(shape.base > 0.0f)))
    return std::nullopt;
  const int H = h.shape(2);
  const std::int64_t qWidth = static_cast<std::int64_t>(Hq) * D;
  const std::int64_t kvWidth = static_cast<std::int64_t>(Hkv) * D;
  // qWidth is narrowed to int below. Testing it covers kvWidth too, which cannot be larger because
  // Hkv divides Hq.
  if (qWidth > std::numeric_limits<int>::max()) return std::nullopt;
  // Keys of another rank give a capacity of 0 and then fail the shape comparison.
  const mx::Shape storage = {1, Hkv, keys.ndim() == 4 ? keys.shape(2) : 0, D};
  // Capacity ≥ attended > slot keeps both the slot write and the attention reads inside the
  // storage.
  if (keys.dtype() != mx::float32 || values.dtype() != mx::float32 || keys.shape() != storage ||
      values.shape() != storage || storage[2] < step.attended)
    return std::nullopt;
  std::vector<mx::array> inputs = {h, normWeight};
  std::array<ProjectionLayout, 4> layouts;
  std::array<bool, 4> biased{};
  // Pairs of outputs and inputs for query, key, value and output; the last maps the joined heads
  // back to H.
  const int shapes[4][2] = {{static_cast<int>(qWidth), H},
                            {static_cast<int>(kvWidth), H},
                            {static_cast<int>(kvWidth), H},
                            {H, static_cast<int>(qWidth)}};
  for (int i = 0; i < 4; ++i) {
    if (outputsOf(qkvo[i]) != shapes[i][0]) return std::nullopt;
    auto layout = projectionInputs(qkvo[i], shapes[i][0], shapes[i][1], inputs);
    if (!layout) return std::nullopt;
    layouts[i] = *layout;
    if (const auto& bias = biases[i]) {
      if (!isKernelFloat(bias->dtype()) || bias->shape() != mx::Shape{shapes[i][0]})
        return std::nullopt;
      // Weights first, then the bias, projection by projection; eval_cpu's offsets rest on this
      // order.
      inputs.push_back(*bias);
      biased[i] = true;
    }
  }
  if (queryNorm) {
    // The query norm goes in before the key norm, and eval_cpu picks them by that position.
    for (const mx::array* w : {&*queryNorm, &*keyNorm}) {
      if (w->dtype() != mx::float32 || w->shape() != mx::Shape{D}) return std::nullopt;
      inputs.push_back(*w);
    }
  }
  std::optional<float> postEps;
  if (postNorm) {
    inputs.push_back(postNorm->weight);
    postEps = postNorm->eps;
  }
  if (rotaryFrequencies) {
    if (rotaryFrequencies->dtype() != mx::float32 ||
        rotaryFrequencies->shape() != mx::Shape{shape.rotaryDimensions / 2})
      return std::nullopt;
    // Added after the norms so that it is the last input before the storages.
    inputs.push_back(*rotaryFrequencies);
  }
  // The storages must stay the last two inputs, keys first, because eval_cpu locates them by
  // counting from the end.
  inputs.push_back(keys);
  inputs.push_back(values);
  // The storage outputs have the shape of the storage inputs, which is what allows eval_cpu to
  // hand the buffers on.
  return mx::array::make_arrays(
      {h.shape(), storage, storage}, {mx::float32, mx::float32, mx::float32},
      std::make_shared<AttentionBlockPrimitive>(cpuStream(), std::move(composition), shape, step,
                                                layouts, biased, queryNorm.has_value(), postEps,
                                                rotaryFrequencies.has_value()),
      std::move(inputs));
}

}  // namespace cpu_kernels
