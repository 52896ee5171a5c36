/*
 * Runs dense and quantized layers with a trainable low-rank correction, and turns them back into
 * plain layers with that correction merged in or dropped. A forward pass takes the base product
 * from the wrapped arrays and adds the scaled product through loraA and loraB; the DoRA layers
 * then rescale each output by magnitude over the row norm of the adapted weight. Construction ends
 * by freezing every local parameter that adapterKeys does not name. The merge helpers repeat the
 * forward arithmetic on the weights, so a change to one side must be made on the other.
 */
#include "VantrelCommon/lora/LoRALayer.h"

#include <mlx/linalg.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <exception>

#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace {

// Two-norm of each row of a [out, in] matrix.
mx::array rowNorms(const mx::array& w) {
  // The integer 1 selects the axis, not the order of the norm, so the result has shape [out].
  return mx::linalg::norm(w, 1);
}

// W + (s·Bᵀ)·Aᵀ in W's type: the adapter's update merged into a [out, in] weight.
mx::array mergedWeight(const mx::array& w, float scale, const mx::array& loraA,
                       const mx::array& loraB) {
  const auto dt = w.dtype();
  // Bᵀ is [out, rank] and Aᵀ is [rank, in], so the product has the layout of W. The casts keep a
  // half-precision weight from being promoted to float32 by the adapter.
  return mx::add(w, mx::matmul(mx::astype(mx::multiply(mx::array(scale), mx::transpose(loraB)), dt),
                               mx::astype(mx::transpose(loraA), dt)));
}

// Each row of a merged weight rescaled to its learned magnitude, in the weight's type.
mx::array renormalisedRows(const mx::array& w, const mx::array& magnitude) {
  // The [out, 1] shape spreads one ratio over a whole row: a row of norm 6 with magnitude 3 is
  // multiplied by 0.5.
  auto ratio = mx::reshape(mx::divide(magnitude, rowNorms(w)), {-1, 1});
  return mx::astype(mx::multiply(w, ratio), w.dtype());
}

// The DoRA output from the base product y = x·Wᵀ (no bias), the base weight W and the scaled
// adapter product z: (y + z)·m/‖W + s·Bᵀ·Aᵀ‖ per output row, plus the bias. The row norm is
// outside the gradient.
mx::array doraOutput(const mx::array& x, const mx::array& y, const mx::array& w, const mx::array& z,
                     float scale, const mx::array& loraA, const mx::array& loraB,
                     const mx::array& magnitude, const std::optional<mx::array>& bias) {
  auto out = mx::add(y, mx::astype(z, x.dtype()));
  // No cast to W's type here, unlike mergedWeight: the sum is promoted, so with float32 adapters
  // the norm is taken in float32.
  auto adapted = mx::add(
      w, mx::matmul(mx::multiply(mx::array(scale), mx::transpose(loraB)), mx::transpose(loraA)));
  // With the norm held constant, loraA and loraB get their gradient through z alone, and magnitude
  // through the numerator below.
  auto denominator = mx::stop_gradient(rowNorms(adapted));
  out = mx::multiply(out, mx::astype(mx::divide(magnitude, denominator), x.dtype()));
  // The bias comes after the rescaling, so y must arrive without it or the magnitude ratio would
  // scale it too.
  return bias ? mx::add(out, *bias) : out;
}

// The constructors end by freezing the base arrays; a failure there is a broken invariant.
void freezeBase(nn::Module& layer) {
  // The freeze call is virtual, so it must run in the body of the final class's constructor:
  // during the LoRAAdapted constructor, adapterKeys would still be the shared version, which lacks
  // "m".
  try {
    layer.freeze();
  } catch (const std::exception& e) {
    runtime::fatal(std::string("freezing a new adapter layer failed: ") + e.what());
  }
}

template <class Layer>
std::shared_ptr<nn::Linear> trainedLike(std::shared_ptr<Layer> layer, const nn::Module& wrapped) {
  layer->train(wrapped.training());
  return layer;
}

}  // namespace

std::shared_ptr<nn::Module> LoRALayer::reverted() const {
  // The quantized test comes first because a QuantizedLinear is also a Linear and would match the
  // second cast with its packed weight.
  if (auto q = dynamic_cast<const nn::QuantizedLinear*>(this)) {
    return std::make_shared<nn::QuantizedLinear>(q->weight, q->bias, q->scales, q->biases,
                                                 q->groupSize(), q->bits(), q->mode());
  }
  if (auto l = dynamic_cast<const nn::Linear*>(this)) {
    return std::make_shared<nn::Linear>(l->weight, l->bias);
  }
  runtime::fatal("an adapter layer that is not a Linear must supply reverted()");
}

void setLoRAEnabled(nn::Module& module, bool enabled) {
  for (const auto& [_, m] : module.namedModules()) {
    if (auto layer = dynamic_cast<LoRALayer*>(m.get())) layer->loraEnabled(enabled);
  }
}

template <class Base>
void LoRAAdapted<Base>::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                               bool strict) {
  // An explicit list is built in both cases so that the adapter keys can be taken out before the
  // base class sees it. They are dropped even when the caller names them: {"weight", "lora_a"}
  // freezes only "weight".
  std::vector<std::string> list;
  if (keys) {
    list = *keys;
  } else {
    for (const auto& [key, _] : this->localParameters().flattened()) list.push_back(key);
  }
  const auto adapter = adapterKeys();
  std::erase_if(list, [&](const std::string& key) {
    return std::find(adapter.begin(), adapter.end(), key) != adapter.end();
  });
  Base::freeze(recursive, list, strict);
}

template <class Base>
mx::array LoRAAdapted<Base>::adapterProduct(const mx::array& x) {
  // Both thin products run on the kernels as a Linear's product does: x·A = x·(Aᵀ)ᵀ.
  auto z = nn::linearProduct((*dropout)(x), mx::transpose(loraA));
  // Going through rank keeps the work small: with 4096 inputs and outputs and rank 8, a row costs
  // 65,536 multiplications in the two products, against 16,777,216 for a full matrix.
  z = nn::linearProduct(z, mx::transpose(loraB));
  return mx::multiply(mx::array(scale), z);
}

template <class Base>
mx::array LoRAAdapted<Base>::withAdapter(const mx::array& x, const mx::array& y) {
  // The caller has already computed y; while disabled, no adapter product is built and dropout is
  // not applied.
  return loraEnabled() ? mx::add(y, mx::astype(adapterProduct(x), y.dtype())) : y;
}

// The member templates are defined in this source file, so a further base type needs its own
// instantiation here to link.
template class LoRAAdapted<nn::Linear>;
template class LoRAAdapted<nn::QuantizedLinear>;

// --- LoRALinear ---

LoRALinear::LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
                       const nn::Linear& linear)
    : LoRALinear(inputDims, outputDims, rank, bias, scale, 0.0f, linear) {}

LoRALinear::LoRALinear(int inputDims, int outputDims, int rank, bool, float scale, float dropout,
                       const nn::Linear& linear)
    : LoRAAdapted(inputDims, outputDims, rank, scale, dropout, linear.weight, linear.bias) {
  freezeBase(*this);
}

std::shared_ptr<nn::Linear> LoRALinear::from(const nn::Linear& linear, int rank, float scale,
                                             float dropout) {
  // The static type hides a quantized layer, so it is sent to the quantized class before its
  // packed weight can be taken for a dense one.
  if (auto q = dynamic_cast<const nn::QuantizedLinear*>(&linear)) {
    return QLoRALinear::from(*q, rank, scale, dropout);
  }
  const auto [outputDims, inputDims] = linear.shape();
  return trainedLike(
      std::make_shared<LoRALinear>(inputDims, outputDims, rank, false, scale, dropout, linear),
      linear);
}

mx::array LoRALinear::operator()(const mx::array& x) {
  // Only the base product sees x in the weight's type; the adapter takes x as given and its result
  // is cast to y's type.
  return withAdapter(x, nn::Linear::operator()(mx::astype(x, weight.dtype())));
}

mx::array LoRALinear::withResidual(const mx::array& x, const mx::array& residual) {
  return withAdapter(x, nn::Linear::withResidual(mx::astype(x, weight.dtype()), residual));
}

std::shared_ptr<nn::Module> LoRALinear::fused() const {
  return std::make_shared<nn::Linear>(mergedWeight(weight, scale, loraA, loraB), bias);
}

// --- QLoRALinear ---

QLoRALinear::QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
                         const nn::QuantizedLinear& linear)
    : QLoRALinear(inputDims, outputDims, rank, bias, scale, 0.0f, linear) {}

QLoRALinear::QLoRALinear(int inputDims, int outputDims, int rank, bool, float scale, float dropout,
                         const nn::QuantizedLinear& linear)
    : LoRAAdapted(inputDims, outputDims, rank, scale, dropout, linear.weight, linear.bias,
                  linear.scales, linear.biases, linear.groupSize(), linear.bits(), linear.mode()) {
  freezeBase(*this);
}

std::shared_ptr<nn::Linear> QLoRALinear::from(const nn::QuantizedLinear& linear, int rank,
                                              float scale, float dropout) {
  // shape() gives the unpacked sizes, outputs first. The packed weight would mislead: at 4 bits,
  // 4096 inputs fill only 512 32-bit words per row.
  const auto [outputDims, inputDims] = linear.shape();
  return trainedLike(
      std::make_shared<QLoRALinear>(inputDims, outputDims, rank, false, scale, dropout, linear),
      linear);
}

mx::array QLoRALinear::operator()(const mx::array& x) {
  // The type comes from scales because the weight holds packed integers, and casting x to that
  // type would destroy its fractions.
  return withAdapter(x, nn::QuantizedLinear::operator()(mx::astype(x, scales.dtype())));
}

mx::array QLoRALinear::withResidual(const mx::array& x, const mx::array& residual) {
  return withAdapter(x, nn::QuantizedLinear::withResidual(mx::astype(x, scales.dtype()), residual));
}

std::shared_ptr<nn::Module> QLoRALinear::fused() const {
  // The merged weight is quantized again with the same settings, so the result is rounded and
  // matches the adapted layer only approximately.
  return std::make_shared<nn::QuantizedLinear>(
      mergedWeight(dequantizedWeight(), scale, loraA, loraB), bias, groupSize(), bits(), mode());
}

// --- DoRALinear ---

DoRALinear::DoRALinear(const nn::Linear& linear, int rank, float scale, float dropout)
    : LoRAAdapted(linear.weight.shape(1), linear.weight.shape(0), rank, scale, dropout,
                  linear.weight, linear.bias),
      magnitude(rowNorms(linear.weight)) {
  // The magnitude starts as the base row norms and loraB as zeros, so the ratio starts at 1 and
  // the new layer reproduces its base output.
  registerParameter("m", magnitude);
  freezeBase(*this);
}

std::shared_ptr<nn::Linear> DoRALinear::from(const nn::Linear& linear, int rank, float scale,
                                             float dropout) {
  if (auto q = dynamic_cast<const nn::QuantizedLinear*>(&linear)) {
    return trainedLike(std::make_shared<QDoRALinear>(*q, rank, scale, dropout), linear);
  }
  return trainedLike(std::make_shared<DoRALinear>(linear, rank, scale, dropout), linear);
}

mx::array DoRALinear::operator()(const mx::array& x) {
  if (!loraEnabled()) return nn::Linear::operator()(x);
  // The bare product is used, not the base operator, because doraOutput adds the bias itself.
  return doraOutput(x, nn::linearProduct(x, weight), weight, adapterProduct(x), scale, loraA, loraB,
                    magnitude, bias);
}

mx::array DoRALinear::withResidual(const mx::array& x, const mx::array& residual) {
  // The residual is added last: passing it to the base product would let the magnitude ratio scale
  // it as well.
  return mx::add(residual, (*this)(x));
}

std::shared_ptr<nn::Module> DoRALinear::fused() const {
  // Rescaling follows merging, since the forward pass divides by the norm of the merged rows, not
  // of the base rows.
  return std::make_shared<nn::Linear>(
      renormalisedRows(mergedWeight(weight, scale, loraA, loraB), magnitude), bias);
}

// --- QDoRALinear ---

QDoRALinear::QDoRALinear(const nn::QuantizedLinear& linear, int rank, float scale, float dropout)
    : LoRAAdapted(linear.shape().second, linear.shape().first, rank, scale, dropout, linear.weight,
                  linear.bias, linear.scales, linear.biases, linear.groupSize(), linear.bits(),
                  linear.mode()),
      magnitude(rowNorms(linear.dequantizedWeight())) {
  registerParameter("m", magnitude);
  freezeBase(*this);
}

mx::array QDoRALinear::operator()(const mx::array& x) {
  if (!loraEnabled()) return nn::QuantizedLinear::operator()(x);
  // The base product stays on the quantized kernel; the dequantized weight below serves only the
  // row norms.
  auto y = nn::quantizedMatmul(x, weight, scales, biases, groupSize(), bits(), mode());
  return doraOutput(x, y, dequantizedWeight(), adapterProduct(x), scale, loraA, loraB, magnitude,
                    bias);
}

mx::array QDoRALinear::withResidual(const mx::array& x, const mx::array& residual) {
  return mx::add(residual, (*this)(x));
}

std::shared_ptr<nn::Module> QDoRALinear::fused() const {
  return std::make_shared<nn::QuantizedLinear>(
      renormalisedRows(mergedWeight(dequantizedWeight(), scale, loraA, loraB), magnitude), bias,
      groupSize(), bits(), mode());
}

}  // namespace VantrelCommon
