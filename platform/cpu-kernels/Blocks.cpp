#include "cpu-kernels/Blocks.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "cpu-kernels/ProductDrivers.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

// Rows up to which the blocks serve: those of the vector products.
constexpr int kBlockRows = 16;

// How a projection's arrays are laid out among the primitive's inputs.
struct ProjectionLayout {
  bool quantized = false;
  int groupSize = 0;
  int bits = 0;
  int N = 0;
  int K = 0;
  int inputs() const { return quantized ? 3 : 1; }
};

bool sameLayout(const ProjectionLayout& a, const ProjectionLayout& b) {
  return a.quantized == b.quantized && a.groupSize == b.groupSize && a.bits == b.bits &&
         a.N == b.N && a.K == b.K;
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
    p.dense = {in[first].data(), types[first], layout.K};
    return p;
  }
  const int groups = layout.K / layout.groupSize;
  p.q.codes = static_cast<const std::uint8_t*>(in[first].data());
  p.q.rowBytes = static_cast<std::int64_t>(layout.K) * layout.bits / 8;
  p.q.scales = in[first + 1].data();
  p.q.biases = in[first + 2].data();
  p.q.scaleType = types[first + 1];
  p.q.groupStride = groups;
  p.q.biasStride = groups;
  p.q.bits = layout.bits;
  p.q.groupSize = layout.groupSize;
  return p;
}

class GatedMLPBlockPrimitive : public KernelPrimitive {
 public:
  GatedMLPBlockPrimitive(mx::Stream stream, Composition composition, float eps,
                         Activation activation, std::array<ProjectionLayout, 3> layouts)
      : KernelPrimitive(stream, std::move(composition)),
        eps_(eps),
        activation_(activation),
        layouts_(layouts) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const mx::array& h = inputs[0];
    const int D = h.shape(-1);
    const int M = static_cast<int>(h.size() / D);
    const int I = layouts_[0].N;
    auto& encoder = begin(inputs, outputs);
    RowInput hRows(h);
    std::vector<ContiguousInput> in;
    std::vector<ElementType> types;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      in.emplace_back(inputs[i]);
      types.push_back(inputs[i].dtype() == mx::uint32 ? ElementType::float32
                                                      : elementType(inputs[i].dtype()));
    }
    void* outData = outputs[0].data<void>();
    const float eps = eps_;
    const Activation activation = activation_;
    const auto layouts = layouts_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      thread_local std::vector<float> buffer;
      buffer.resize(static_cast<std::size_t>(M) * (D + 2 * static_cast<std::size_t>(I)));
      float* n = buffer.data();
      float* g = n + static_cast<std::size_t>(M) * D;
      float* u = g + static_cast<std::size_t>(M) * I;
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
      const std::size_t downAt = upAt + layouts[1].inputs();
      const VectorProjection gateUp[2] = {
          projectionOf(layouts[0], in, types, 1, {g, ElementType::float32, I}),
          projectionOf(layouts[1], in, types, upAt, {u, ElementType::float32, I})};
      vectorProducts(table, {n, ElementType::float32, D}, M, D, gateUp, 2);
      const ActivationSpan span{g, u, g, ElementType::float32, activation};
      WorkerTeam::shared().parallelRanges(
          static_cast<std::int64_t>(M) * I, 8,
          [&](std::int64_t i0, std::int64_t i1) { table.activation(span, i0, i1); });
      ProductOutput out{outData, ElementType::float32, D};
      out.residual = {hData, ElementType::float32, hRows.stride()};
      const VectorProjection down = projectionOf(layouts[2], in, types, downAt, out);
      vectorProducts(table, {g, ElementType::float32, I}, M, I, &down, 1);
    });
  }

  const char* name() const override { return "CpuGatedMLPBlock"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const GatedMLPBlockPrimitive&>(other);
    return eps_ == o.eps_ && activation_ == o.activation_ &&
           sameLayout(layouts_[0], o.layouts_[0]) && sameLayout(layouts_[1], o.layouts_[1]) &&
           sameLayout(layouts_[2], o.layouts_[2]);
  }

 private:
  float eps_;
  Activation activation_;
  std::array<ProjectionLayout, 3> layouts_;
};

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
    for (auto& out : outputs) outData.push_back(out.data<void>());
    const auto layouts = layouts_;
    const auto biased = biased_;
    const KernelTable& table = activeKernels();
    encoder.dispatch([=]() mutable {
      VectorProjection projections[4];
      std::size_t at = 0;
      for (std::size_t i = 0; i < layouts.size(); ++i) {
        ProductOutput out{outData[i], ElementType::float32, layouts[i].N};
        const std::size_t first = at;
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
  ProjectionLayout layout;
  layout.N = N;
  layout.K = K;
  if (p.dense) {
    const mx::array& w = *p.dense;
    if (!isKernelFloat(w.dtype()) || w.shape() != mx::Shape{N, K}) return std::nullopt;
    inputs.push_back(w);
    return layout;
  }
  if (!p.quantized || !p.quantized->biases) return std::nullopt;
  const QuantizedWeight& q = *p.quantized;
  if (!supportedQuantization(q.groupSize, q.bits) || q.codes.dtype() != mx::uint32 ||
      !isKernelFloat(q.scales.dtype()) || q.biases->dtype() != q.scales.dtype() ||
      K % q.groupSize != 0 ||
      q.codes.shape() !=
          mx::Shape{N, static_cast<int>(static_cast<std::int64_t>(K) * q.bits / 32)} ||
      static_cast<std::int64_t>(K) * q.bits % 32 != 0 ||
      q.scales.shape() != mx::Shape{N, K / q.groupSize} || q.biases->shape() != q.scales.shape())
    return std::nullopt;
  layout.quantized = true;
  layout.groupSize = q.groupSize;
  layout.bits = q.bits;
  inputs.insert(inputs.end(), {q.codes, q.scales, *q.biases});
  return layout;
}

int outputsOf(const BlockProjection& p) {
  if (p.dense) return p.dense->ndim() == 2 ? p.dense->shape(0) : 0;
  return p.quantized && p.quantized->codes.ndim() == 2 ? p.quantized->codes.shape(0) : 0;
}

}  // namespace

std::optional<std::vector<mx::array>> jointProjections(
    const mx::array& x, const std::vector<BlockProjection>& projections,
    const std::vector<std::optional<mx::array>>& biases, Composition composition) {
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
    if (N <= 0) return std::nullopt;
    auto layout = projectionInputs(projections[i], N, K, inputs);
    if (!layout) return std::nullopt;
    const auto& bias = biases[i];
    if (bias) {
      if (!isKernelFloat(bias->dtype()) || bias->shape() != mx::Shape{N}) return std::nullopt;
      inputs.push_back(*bias);
    }
    layouts.push_back(*layout);
    biased.push_back(bias.has_value());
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
                                       Composition composition) {
  if (h.dtype() != mx::float32 || h.ndim() < 1 || h.size() == 0 ||
      normWeight.dtype() != mx::float32 || normWeight.ndim() != 1 ||
      normWeight.shape(0) != h.shape(-1))
    return std::nullopt;
  const int D = h.shape(-1);
  if (h.size() / D > kBlockRows) return std::nullopt;
  const int I = outputsOf(gate);
  if (I <= 0) return std::nullopt;
  std::vector<mx::array> inputs = {h, normWeight};
  std::array<ProjectionLayout, 3> layouts;
  const BlockProjection* projections[3] = {&gate, &up, &down};
  const int shapes[3][2] = {{I, D}, {I, D}, {D, I}};
  for (int i = 0; i < 3; ++i) {
    auto layout = projectionInputs(*projections[i], shapes[i][0], shapes[i][1], inputs);
    if (!layout) return std::nullopt;
    layouts[i] = *layout;
  }
  return mx::array(h.shape(), mx::float32,
                   std::make_shared<GatedMLPBlockPrimitive>(cpuStream(), std::move(composition),
                                                            eps, activation, layouts),
                   std::move(inputs));
}

}  // namespace cpu_kernels
