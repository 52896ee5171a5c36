/*
 * Computes mixture-of-experts feed-forward blocks in which each token passes through its own
 * chosen experts, held as one weight array per projection. A block routes its rows, sorted by
 * expert when there are enough assignments, runs the gate, up and down products through
 * expertProduct, then restores token order with the inverse permutation or sums the experts
 * straight from sorted order. expertProduct tries the CPU kernel first and otherwise evaluates the
 * same product from framework operations, so both must agree on the order of their input arrays.
 * Sorting and unsorting share one index convention: flat position = token · K + slot.
 */
#include "VantrelCommon/kernels/SwitchLayers.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>
#include <mlx/random.h>
#include <mlx/utils.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "cpu-kernels/GatheredProduct.h"
#include "nn/Activations.h"
#include "nn/RandomKey.h"
#include "runtime/Fatal.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

namespace {

using ArrayFunction = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

// Experts per token that the direct reduction is written for; supportsDirectWeightedReduction and
// weightedExpertUnsort both test for exactly this width.
constexpr int kUnsortSlots = 8;

// CPU form of the "weighted_expert_unsort" kernel: output[n, f] = sum over slots 0..7 in order
// of bf16(sorted_outputs[inverse_order[n·8 + slot], f] × weights[n, slot]), accumulated in
// bfloat16. Inputs row-contiguous.
class WeightedExpertUnsortPrimitive : public mx::UnaryPrimitive {
 public:
  explicit WeightedExpertUnsortPrimitive(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    const std::int64_t F = inputs[0].shape(1);
    const std::int64_t rows = inputs[0].shape(0);
    const std::int64_t N = inputs[2].shape(0);
    // The task captures bare pointers and sizes, so the output has to be allocated before this
    // point, and the shapes are read here rather than inside the task.
    encoder.dispatch([sorted = inputs[0].data<mx::bfloat16_t>(),
                      inverse = inputs[1].data<std::uint32_t>(),
                      weights = inputs[2].data<mx::bfloat16_t>(),
                      output = out.data<mx::bfloat16_t>(), F, rows, N] {
      // Tokens are independent: each writes its own output row, so no locking is needed. The last
      // argument shrinks as rows widen, 32768 / F tokens: 512 for F = 64, 8 for F = 4096, and at
      // least 1 beyond that.
      runtime::parallelFor(
          0, static_cast<std::size_t>(N),
          [&](std::size_t token) {
            const auto n = static_cast<std::int64_t>(token);
            const mx::bfloat16_t* src[kUnsortSlots];
            float w[kUnsortSlots];
            for (int slot = 0; slot < kUnsortSlots; ++slot) {
              // Flat position of the assignment in token order: token 3, slot 2 is 26, and
              // inverse[26] is the row of the sorted outputs that holds its result.
              const std::int64_t a = n * kUnsortSlots + slot;
              const std::int64_t row = inverse[a];
              // The unsigned index was widened to 64 bits, so it cannot be negative and one upper
              // bound suffices. It is tested before the row pointer is formed.
              if (row >= rows) runtime::fatal("weighted_expert_unsort: row outside the outputs");
              src[slot] = sorted + row * F;
              w[slot] = static_cast<float>(weights[a]);
            }
            mx::bfloat16_t* dst = output + n * F;
            for (std::int64_t f = 0; f < F; ++f) {
              // Rounds to bfloat16 after each product and again after each addition. The result
              // therefore depends on the slot order, and a float32 accumulator would give
              // different bits.
              mx::bfloat16_t acc(0.0f);
              for (int slot = 0; slot < kUnsortSlots; ++slot) {
                const mx::bfloat16_t product(static_cast<float>(src[slot][f]) * w[slot]);
                acc = mx::bfloat16_t(static_cast<float>(acc) + static_cast<float>(product));
              }
              dst[f] = acc;
            }
          },
          std::max<std::size_t>(1, static_cast<std::size_t>(32768 / std::max<std::int64_t>(F, 1))));
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("weighted_expert_unsort has no GPU implementation on this build");
  }

  const char* name() const override { return "WeightedExpertUnsort"; }
  // The primitive carries no parameters, so two instances applied to the same inputs compute the
  // same result.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// The process-wide "weighted_expert_unsort" kernel object.
struct WeightedExpertUnsortKernel {
  std::function<mx::array(const std::vector<mx::array>& inputs, const mx::Shape& outShape)> kernel;

  static const WeightedExpertUnsortKernel& shared() {
    static const WeightedExpertUnsortKernel instance{
        [](const std::vector<mx::array>& inputs, const mx::Shape& outShape) {
          // Builds a lazy array: the primitive runs when the result is evaluated, on the default
          // stream current at this call.
          return mx::array(
              outShape, mx::bfloat16,
              std::make_shared<WeightedExpertUnsortPrimitive>(mx::to_stream(mx::StreamOrDevice{})),
              inputs);
        }};
    return instance;
  }
};

// The SiLU of the first input, a · sigmoid(a), times the second input, compiled as one graph.
// Input order matters: only the first is activated.
const ArrayFunction& siluProductFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayFunction& compiled = *new ArrayFunction(
      compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                return std::vector<mx::array>{in[0] * mx::sigmoid(in[0]) * in[1]};
              })));
  return compiled;
}

// Outputs y [..., K, f] and weights w [..., K]: w gains a last axis to scale whole rows, and the
// sum removes the expert axis. With y [5, 8, 64] and w [5, 8] the result is [5, 64].
const ArrayFunction& weightedSumFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayFunction& compiled = *new ArrayFunction(
      compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                return std::vector<mx::array>{mx::sum(in[0] * mx::expand_dims(in[1], -1), -2)};
              })));
  return compiled;
}

// The one-expert form of the weighted sum: the product alone. The framework's CPU reduction
// faults when every reduced axis has size one; outside a compiled graph such a sum is folded
// away before it is built, but a shapeless graph keeps it for the shapes it may meet later.
const ArrayFunction& singleExpertProductFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayFunction& compiled = *new ArrayFunction(
      compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                return std::vector<mx::array>{mx::squeeze(in[0] * mx::expand_dims(in[1], -1), -2)};
              })));
  return compiled;
}

mx::array inFloat32(const mx::array& a) {
  return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32);
}

// The bias rows [E, out] picked by indices [..., K] become [..., K, 1, out], which lines up with
// the single-row axis of y. Without that extra axis the biases would broadcast across the wrong
// dimensions.
mx::array addExpertBias(const mx::array& y, const std::optional<mx::array>& bias,
                        const mx::array& indices) {
  if (!bias) return y;
  return y + mx::expand_dims(mx::take(*bias, indices, 0), -2);
}

// The rows and expert indices the projections take: with 64 or more assignments the rows are
// sorted by expert (and the inverse order returned), below that they stay as they are.
std::tuple<mx::array, mx::array, std::optional<mx::array>> routeRows(const mx::array& expanded,
                                                                     const mx::array& indices) {
  // The size counts assignments, not tokens: 8 tokens with 8 experts reach 64 and are sorted, one
  // token with 8 is not. Callers take a present inverse order as the sign that rows are sorted, so
  // the two must be returned together.
  if (indices.size() < 64) return {expanded, indices, std::nullopt};
  auto [rows, sortedIndices, inverseOrder] = gatherSort(expanded, indices);
  return {rows, sortedIndices, inverseOrder};
}

// A product, when set, replaces both the activation and the multiplication; the activation is then
// not called at all.
mx::array hiddenProduct(const mx::array& gate, const mx::array& up,
                        const std::optional<SwitchActivationProduct>& product,
                        const SwitchActivation& activation) {
  return product ? (*product)(gate, up) : activation(gate) * up;
}

// Compares against half the maximum, because doubling first would already overflow the int being
// tested.
int doubledWidth(int hiddenDims) {
  if (hiddenDims > std::numeric_limits<int>::max() / 2) {
    runtime::fatal("FusedGateUpSwitchGLU: 2 × hiddenDims overflows");
  }
  return 2 * hiddenDims;
}

}  // namespace

mx::array compiledSiluProduct(const mx::array& a, const mx::array& b) {
  return siluProductFunction()({a, b})[0];
}

// The expert axis is y's second to last and w's last. Both must be 1 for the product-only form,
// which squeezes that axis away where the sum would have removed it, so the result shapes agree.
mx::array weightedExpertSum(const mx::array& y, const mx::array& w) {
  const bool oneExpert = y.shape(-2) == 1 && w.shape(-1) == 1;
  return (oneExpert ? singleExpertProductFunction() : weightedSumFunction())({y, w})[0];
}

// ---- SwitchLinear ----

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias)
    : SwitchLinear(
          inputDims, outputDims, numExperts,
          [&] {
            // Uniform in ±sqrt(1 / inputDims), for example ±0.125 for 64 inputs, so wider inputs
            // start with smaller weights.
            const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
            return mx::random::uniform(-scale, scale, {numExperts, outputDims, inputDims},
                                       mx::float32, nn::nextRandomKey());
          }(),
          bias ? std::optional<mx::array>(mx::zeros({numExperts, outputDims}, mx::float32))
               : std::nullopt) {}

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, mx::array weight,
                           std::optional<mx::array> bias)
    : weight(std::move(weight)),
      bias(std::move(bias)),
      inputDims(inputDims),
      outputDims(outputDims),
      numExperts(numExperts) {
  // The parameters share the members' names and have been moved from by now, hence this->.
  // Registering the bare names would pass on emptied values.
  registerParameter("weight", this->weight);
  registerParameter("bias", this->bias);
}

namespace {

// The framework's gathered product of x with the chosen experts' weights [E, out, in].
mx::array composedGatherMm(const mx::array& x, const mx::array& weight, const mx::array& indices,
                           bool sortedIndices) {
  // Weights are stored [E, out, in], while the input is a row vector multiplied from the left, so
  // the last two axes are swapped to [E, in, out].
  if (x.dtype() == mx::float32 && weight.dtype() == mx::float32)
    return mx::gather_mm(x, mx::swapaxes(weight, -1, -2), std::nullopt, indices, sortedIndices);
  // gather_mm runs only in float32 on this CPU build. Fewer assignments than experts read only
  // the chosen experts' weights; otherwise all are widened once for the call.
  const auto type = mx::promote_types(x.dtype(), weight.dtype());
  mx::array y = x;
  if (indices.size() < static_cast<std::size_t>(weight.shape(0))) {
    // Takes one matrix per assignment, repeated experts included: 8 assignments among 64 experts
    // widen 8 matrices instead of 64. At 64 assignments the other branch is cheaper or equal in
    // widened weights.
    auto chosen = inFloat32(mx::take(weight, indices, 0));  // [..., K, out, in]
    // Unsorted x [..., 1, 1, in] broadcasts over the K chosen matrices; sorted rows [n·K, 1, in]
    // pair with them one to one.
    y = mx::matmul(inFloat32(x), mx::swapaxes(chosen, -1, -2));
  } else {
    y = mx::gather_mm(inFloat32(x), mx::swapaxes(inFloat32(weight), -1, -2), std::nullopt, indices,
                      sortedIndices);
  }
  // Gives back the type the operands would promote to, so float32 inside the computation does not
  // leak into a bfloat16 model.
  return mx::astype(y, type);
}

// The framework's gathered quantized product (inputs x, weight, scales, (biases), indices).
mx::array composedGatherQmm(const mx::array& x, const mx::array& weight, const mx::array& scales,
                            const std::optional<mx::array>& biases, const mx::array& indices,
                            int groupSize, int bits, const std::string& mode, bool sortedIndices) {
  if (x.dtype() == mx::float32) {
    return mx::gather_qmm(x, weight, scales, biases, std::nullopt, indices, true, groupSize, bits,
                          mode, sortedIndices);
  }
  // In half precision this CPU build's gather_qmm accumulates in that precision and runs several
  // times slower: compute in float32 and round the result once.
  const bool floatScales = scales.dtype() != mx::uint8;
  auto y = mx::gather_qmm(inFloat32(x), weight, floatScales ? inFloat32(scales) : scales,
                          biases ? std::optional<mx::array>(inFloat32(*biases)) : std::nullopt,
                          std::nullopt, indices, true, groupSize, bits, mode, sortedIndices);
  return mx::astype(y, x.dtype());
}

// The gathered product on the CPU kernels (the expert bias added there), or the framework's
// composition of it where the kernels do not cover the arguments. The composition's inputs are
// x, the weight arrays, indices and the bias, as the kernels take them.
mx::array expertProduct(const mx::array& x, const cpu_kernels::ExpertWeights& weights,
                        const mx::array& indices, const std::optional<mx::array>& bias,
                        const std::function<mx::array(const std::vector<mx::array>&)>& product) {
  const std::size_t weightArrays = 1 + (weights.scales ? 1 : 0) + (weights.biases ? 1 : 0);
  // Works only from the arrays handed to it and captures no array itself, so the kernel can call
  // it later with its own inputs. The indices follow the weight arrays: at place 2 for a plain
  // weight, at 4 with scales and biases; the bias, if any, comes last.
  auto composed = [product, weightArrays,
                   hasBias = bias.has_value()](const std::vector<mx::array>& in) {
    const mx::array& idx = in[1 + weightArrays];
    return std::vector<mx::array>{addExpertBias(
        product(in), hasBias ? std::optional<mx::array>(in.back()) : std::nullopt, idx)};
  };
  // An empty result means that the kernel does not cover these arguments. The composition then
  // runs directly, on inputs pushed in the order its index arithmetic expects.
  if (auto y = cpu_kernels::gatheredProduct(x, weights, indices, bias, composed)) return *y;
  std::vector<mx::array> inputs = {x, weights.weight};
  if (weights.scales) inputs.push_back(*weights.scales);
  if (weights.biases) inputs.push_back(*weights.biases);
  inputs.push_back(indices);
  if (bias) inputs.push_back(*bias);
  return composed(inputs)[0];
}

}  // namespace

// sortedIndices is the caller's promise that the indices ascend. It reaches the framework
// composition only through this capture; the kernel call gets no such flag.
mx::array SwitchLinear::operator()(const mx::array& x, const mx::array& indices,
                                   bool sortedIndices) {
  return expertProduct(x, {.weight = weight}, indices, bias,
                       [sortedIndices](const std::vector<mx::array>& in) {
                         return composedGatherMm(in[0], in[1], in[2], sortedIndices);
                       });
}

// Builds a new layer from this one's weight and leaves this one unchanged.
std::shared_ptr<nn::Module> SwitchLinear::toQuantized(int groupSize, int bits,
                                                      nn::QuantizationMode mode) {
  return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mode);
}

// ---- QuantizedSwitchLinear ----

namespace {
// Returns the packed weight, the scales and, depending on the mode, the biases; the constructor
// below tells the cases apart by the vector's length.
std::vector<mx::array> quantizeExperts(const mx::array& weight, int groupSize, int bits,
                                       nn::QuantizationMode mode) {
  return mx::quantize(weight, groupSize, bits, nn::quantizationModeName(mode));
}
}  // namespace

QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& other, int groupSize, int bits,
                                             nn::QuantizationMode mode)
    : QuantizedSwitchLinear(other, quantizeExperts(other.weight, groupSize, bits, mode), groupSize,
                            bits, mode) {}

// The packed weight takes the place of the base's weight. The dimensions are copied from the
// source layer because the packed array's last axis no longer equals inputDims.
QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& other,
                                             std::vector<mx::array> quantized, int groupSize,
                                             int bits, nn::QuantizationMode mode)
    : SwitchLinear(other.inputDims, other.outputDims, other.numExperts, quantized[0], other.bias),
      scales(quantized[1]),
      biases(quantized.size() > 2 ? std::optional<mx::array>(quantized[2]) : std::nullopt),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  // Runs after the registrations above. SwitchGLU's direct reduction requires that no trainable
  // parameters remain, so it depends on this freeze.
  freeze();
}

mx::array QuantizedSwitchLinear::operator()(const mx::array& x, const mx::array& indices,
                                            bool sortedIndices) {
  cpu_kernels::ExpertWeights weights{.weight = weight,
                                     .scales = scales,
                                     .biases = biases,
                                     .quantization = cpu_kernels::ExpertQuantization::none,
                                     .groupSize = groupSize_,
                                     .bits = bits_};
  if (mode_ == nn::QuantizationMode::Affine) {
    weights.quantization = cpu_kernels::ExpertQuantization::affine;
  } else if (mode_ == nn::QuantizationMode::Mxfp4) {
    weights.quantization = cpu_kernels::ExpertQuantization::mxfp4;
  }
  const bool hasBiases = biases.has_value();
  return expertProduct(
      x, weights, indices, bias,
      [hasBiases, groupSize = groupSize_, bits = bits_, mode = nn::quantizationModeName(mode_),
       sortedIndices](const std::vector<mx::array>& in) {
        // Without quantization biases the indices move up from place 4 to 3, following the input
        // list that expertProduct builds.
        return composedGatherQmm(in[0], in[1], in[2],
                                 hasBiases ? std::optional<mx::array>(in[3]) : std::nullopt,
                                 in[hasBiases ? 4 : 3], groupSize, bits, mode, sortedIndices);
      });
}

// Already quantized: the arguments are ignored and no replacement is made, so group size and bits
// cannot be changed this way.
std::shared_ptr<nn::Module> QuantizedSwitchLinear::toQuantized(int, int, nn::QuantizationMode) {
  return nullptr;
}

// ---- sorting ----

std::tuple<mx::array, mx::array, mx::array> gatherSort(const mx::array& x,
                                                       const mx::array& indices) {
  // With indices {{2, 0}, {1, 0}} the flat list is {2, 0, 1, 0}, the order {1, 3, 2, 0} and the
  // inverse order {3, 0, 2, 1}. The sorted experts are {0, 0, 1, 2}.
  const int K = indices.shape(-1);
  auto flat = mx::flatten(indices);
  auto order = mx::argsort(flat);
  auto inverseOrder = mx::argsort(order);
  auto rows = mx::reshape(x, {-1, x.shape(-2), x.shape(-1)});
  // Dividing a flat position by K gives its token, so the order {1, 3, 2, 0} with K = 2 reads rows
  // {0, 1, 1, 0}. K is cast to the order's type so that the quotient stays a valid index type.
  rows = mx::take(rows, mx::floor_divide(order, mx::array(K, order.dtype())), 0);
  return {rows, mx::take(flat, order), inverseOrder};
}

// Entry i of the inverse order says where flat assignment i went, so taking by it restores token
// order. The optional shape then splits the first axis, for example 64 rows into [8, 8]; its
// product must equal the row count.
mx::array scatterUnsort(const mx::array& x, const mx::array& invOrder,
                        const std::optional<mx::Shape>& shape) {
  auto out = mx::take(x, invOrder, 0);
  if (shape) out = mx::unflatten(out, 0, *shape);
  return out;
}

mx::array weightedExpertUnsort(const mx::array& sortedOutputs, const mx::array& inverseOrder,
                               const mx::array& weights) {
  // One row and one inverse entry are needed per weight, so 8 tokens, 64 rows, is the smallest
  // accepted call. A mismatch ends in a fatal error rather than a slower route, which is why
  // callers have to test first.
  const bool valid = sortedOutputs.ndim() == 2 && sortedOutputs.shape(1) % 64 == 0 &&
                     sortedOutputs.dtype() == mx::bfloat16 && inverseOrder.ndim() == 1 &&
                     inverseOrder.dtype() == mx::uint32 && weights.ndim() == 2 &&
                     weights.shape(1) == kUnsortSlots && weights.size() >= 64 &&
                     weights.dtype() == mx::bfloat16 &&
                     static_cast<std::size_t>(sortedOutputs.shape(0)) == weights.size() &&
                     inverseOrder.size() == weights.size();
  if (!valid) runtime::fatal("weightedExpertUnsort: arguments outside the kernel's conditions");
  // The primitive steps through raw memory by n · F and n · 8, so strided views must be made
  // contiguous before it sees them.
  return WeightedExpertUnsortKernel::shared().kernel(
      {mx::contiguous(sortedOutputs), mx::contiguous(inverseOrder), mx::contiguous(weights)},
      {weights.shape(0), sortedOutputs.shape(1)});
}

// ---- SwitchGLU ----

SwitchGLU::SwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias)
    : SwitchGLU(inputDims, hiddenDims, numExperts, nn::silu, bias) {
  // While this is set, hiddenProduct bypasses the activation, so replacing the activation member
  // alone has no effect on a block built this way.
  activationProduct = compiledSiluProduct;
}

SwitchGLU::SwitchGLU(int inputDims, int hiddenDims, int numExperts, SwitchActivation activation,
                     bool bias)
    : gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts),
      activation(std::move(activation)) {
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

// Identity here. projectExperts applies it to the expanded input before routing, while rows are
// still in token order.
mx::array SwitchGLU::prepareGateUpInput(const mx::array& x) {
  return x;
}

// Identity here. It receives the hidden values after routing, so with 64 or more assignments the
// rows are in expert order, not token order.
mx::array SwitchGLU::prepareDownInput(const mx::array& x) {
  return x;
}

std::pair<mx::array, std::optional<mx::array>> SwitchGLU::projectExperts(const mx::array& x,
                                                                         const mx::array& indices) {
  // x [n, in] becomes [n, 1, 1, in], leaving one axis to broadcast over the K experts and one as
  // the single matrix row.
  auto expanded = prepareGateUpInput(mx::expand_dims(x, {-2, -3}));
  auto [rows, idx, inverse] = routeRows(expanded, indices);
  const bool doSort = inverse.has_value();
  auto up = (*upProj)(rows, idx, doSort);
  auto gate = (*gateProj)(rows, idx, doSort);
  auto h = prepareDownInput(hiddenProduct(gate, up, activationProduct, activation));
  // With an inverse order the output is [n·K, 1, in] in expert order; without one it is [n, K, 1,
  // in] in token order. The caller has to undo the sorting.
  return {(*downProj)(h, idx, doSort), inverse};
}

mx::array SwitchGLU::operator()(const mx::array& x, const mx::array& indices) {
  auto [out, inverse] = projectExperts(x, indices);
  // Brings the sorted form back to [..., K, 1, in], the same layout as the unsorted one, before
  // the single-row axis is dropped.
  if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
  return mx::squeeze(out, -2);
}

bool SwitchGLU::supportsDirectWeightedReduction(const mx::array& x, const mx::array& indices,
                                                const mx::array& weights) {
  // Compares the exact dynamic type, so a class derived from QuantizedSwitchLinear does not
  // qualify, nor does a projection with an expert bias.
  auto exactlyQuantized = [](const std::shared_ptr<SwitchLinear>& p) {
    return p && typeid(*p) == typeid(QuantizedSwitchLinear) && !p->bias;
  };
  // Covers the input-side conditions of weightedExpertUnsort. The minimum of 64 assignments also
  // matches the threshold in routeRows, so a true result implies that projectExperts returns an
  // inverse order; the two limits must change together.
  return inputDims % 64 == 0 && x.ndim() == 2 && x.shape(1) == inputDims &&
         x.dtype() == mx::bfloat16 && indices.ndim() == 2 && indices.shape(0) == x.shape(0) &&
         indices.shape(1) == kUnsortSlots && indices.dtype() == mx::uint32 &&
         weights.shape() == indices.shape() && weights.dtype() == mx::bfloat16 &&
         indices.size() >= 64 && exactlyQuantized(gateProj) && exactlyQuantized(upProj) &&
         exactlyQuantized(downProj) && trainableParameters().flattened().empty();
}

mx::array SwitchGLU::callAndWeightedReduce(const mx::array& x, const mx::array& indices,
                                           const mx::array& weights, bool fuseSortedReduction) {
  if (fuseSortedReduction && supportsDirectWeightedReduction(x, indices, weights)) {
    auto [out, inverse] = projectExperts(x, indices);
    // The output is tested again because its type and shape are known only after the projections.
    // If it does not fit the kernel, the finished products are unsorted and summed instead of
    // being computed again.
    if (out.ndim() == 3 && out.shape(-2) == 1 && out.shape(-1) == inputDims &&
        out.dtype() == mx::bfloat16) {
      return weightedExpertUnsort(mx::squeeze(out, -2), *inverse, weights);
    }
    out = scatterUnsort(out, *inverse, indices.shape());
    return weightedExpertSum(mx::squeeze(out, -2), weights);
  }
  return weightedExpertSum((*this)(x, indices), weights);
}

// ---- FusedGateUpSwitchGLU ----

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias)
    : FusedGateUpSwitchGLU(inputDims, hiddenDims, numExperts, nn::silu, bias) {
  activationProduct = compiledSiluProduct;
}

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts,
                                           SwitchActivation activation, bool bias)
    : gateUpProj(
          std::make_shared<SwitchLinear>(inputDims, doubledWidth(hiddenDims), numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts),
      activation(std::move(activation)) {
  registerModule("gate_up_proj", gateUpProj);
  registerModule("down_proj", downProj);
}

// One routed product yields gate and up together. The first half of the last axis is the gate:
// with hiddenDims = 4, columns 0 to 3 are the gate and 4 to 7 the up values, so fused weights must
// be laid out in that order.
mx::array FusedGateUpSwitchGLU::operator()(const mx::array& x, const mx::array& indices) {
  auto expanded = mx::expand_dims(x, {-2, -3});
  auto [rows, idx, inverse] = routeRows(expanded, indices);
  const bool doSort = inverse.has_value();
  auto parts = mx::split((*gateUpProj)(rows, idx, doSort), 2, -1);
  auto h = hiddenProduct(parts[0], parts[1], activationProduct, activation);
  auto out = (*downProj)(h, idx, doSort);
  if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
  return mx::squeeze(out, -2);
}

}  // namespace VantrelCommon
