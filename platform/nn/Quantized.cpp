/*
 * Quantizes the layers of a module tree and multiplies by quantized weights. quantize walks the
 * leaf modules, asks a filter for a specification, checks it, builds the replacements and swaps
 * them in together at the end. quantizedLinear is the product path: affine products are offered to
 * the CPU kernels, while declined ones and the float modes go through composedQuantizedMatmul and
 * addTerms. The mode names are the strings handed to MLX's own quantized operations.
 */
#include "nn/Quantized.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu-kernels/Matmul.h"
#include "nn/KernelQuantization.h"
#include "nn/Linear.h"
#include "nn/ModuleReplacement.h"

namespace nn {

std::string quantizationModeName(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::Affine:
      return "affine";
    case QuantizationMode::Mxfp4:
      return "mxfp4";
    case QuantizationMode::Mxfp8:
      return "mxfp8";
    case QuantizationMode::Nvfp4:
      return "nvfp4";
  }
  return "affine";
}

// Inverse of quantizationModeName. The match is exact and case-sensitive, so "Affine" gives
// nothing.
std::optional<QuantizationMode> quantizationMode(const std::string& name) {
  if (name == "affine") return QuantizationMode::Affine;
  if (name == "mxfp4") return QuantizationMode::Mxfp4;
  if (name == "mxfp8") return QuantizationMode::Mxfp8;
  if (name == "nvfp4") return QuantizationMode::Nvfp4;
  return std::nullopt;
}

QuantizationSpec defaultQuantizationSpec(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::Affine:
      return {64, 4, mode};
    case QuantizationMode::Mxfp4:
      return {32, 4, mode};
    case QuantizationMode::Mxfp8:
      return {32, 8, mode};
    case QuantizationMode::Nvfp4:
      return {16, 4, mode};
  }
  return {};
}

// Starts from group size 32 and 4 bits and lets each case override what differs, which is why
// Mxfp4 needs no code of its own. The text and the test are set separately, so a change to one
// must be made in the other. The group size is judged first: Mxfp8 with 64 and 4 reports only the
// 64.
std::optional<std::string> unsupportedQuantization(int groupSize, int bits, QuantizationMode mode) {
  const auto is = [](int value, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  };
  const std::string name = quantizationModeName(mode);
  std::string groups = "32";
  std::string widths = "4";
  bool groupOK = groupSize == 32, bitsOK = bits == 4;
  switch (mode) {
    case QuantizationMode::Affine:
      groups = "32, 64 or 128";
      widths = "2, 3, 4, 5, 6 or 8";
      groupOK = is(groupSize, {32, 64, 128});
      bitsOK = is(bits, {2, 3, 4, 5, 6, 8});
      break;
    case QuantizationMode::Mxfp4:
      break;
    case QuantizationMode::Mxfp8:
      widths = "8";
      bitsOK = bits == 8;
      break;
    case QuantizationMode::Nvfp4:
      groups = "16";
      groupOK = groupSize == 16;
      break;
  }
  if (!groupOK) {
    return "group size " + std::to_string(groupSize) + " is not supported by " + name +
           " quantization, which takes " + groups;
  }
  if (!bitsOK) {
    return std::to_string(bits) + " bits are not supported by " + name +
           " quantization, which takes " + widths;
  }
  return std::nullopt;
}

std::shared_ptr<Module> quantizeSingle(Module& layer, int groupSize, int bits,
                                       QuantizationMode mode) {
  // A quantized layer may also be Quantizable through its base class, so this test has to come
  // first.
  if (dynamic_cast<Quantized*>(&layer)) return nullptr;
  if (auto q = dynamic_cast<Quantizable*>(&layer)) return q->toQuantized(groupSize, bits, mode);
  return nullptr;
}

namespace {

// Whether the layer's "weight" has a last axis that groups of groupSize divide.
bool lastAxisDivides(Module& m, int groupSize) {
  auto local = m.localParameters();
  const auto* w = local.find("weight");
  // Rules out a missing weight, a scalar without a last axis, and a group size that would make the
  // modulo below divide by zero.
  if (!w || !w->isValue() || w->value().ndim() == 0 || groupSize <= 0) return false;
  return w->value().shape(-1) % groupSize == 0;
}

}  // namespace

void quantize(Module& model, const QuantizeFilter& filter, const QuantizeApply& apply) {
  // Replacements are collected and applied after the loop, so a throw on a later leaf leaves the
  // model as it was and the tree does not change while it is walked.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
  for (const auto& [path, leaf] : model.leafModules().flattened()) {
    if (!leaf || dynamic_cast<Quantized*>(leaf.get())) continue;
    auto spec = filter(path, *leaf);
    if (!spec) continue;
    // Linear layers also take the forms only the kernels multiply.
    const auto problem =
        dynamic_cast<Linear*>(leaf.get())
            ? unsupportedLinearQuantization(spec->groupSize, spec->bits, spec->mode)
            : unsupportedQuantization(spec->groupSize, spec->bits, spec->mode);
    if (problem) throw std::invalid_argument("Cannot quantize " + path + ": " + *problem);
    // A null result means the layer was declined, and it simply stays in place.
    auto replacement = apply ? apply(*leaf, *spec)
                             : quantizeSingle(*leaf, spec->groupSize, spec->bits, spec->mode);
    if (replacement) replacements.emplace_back(path, std::move(replacement));
  }
  replaceModules(model, replacements);
}

void quantize(Module& model, int groupSize, int bits, QuantizationMode mode,
              const std::function<bool(const std::string& path, Module& module)>& filter) {
  quantize(model, [&](const std::string& path, Module& m) -> std::optional<QuantizationSpec> {
    // A given filter decides alone, with no check here that the leaf is Quantizable or that
    // groupSize divides its weight; quantizeSingle later returns null for a leaf that is not
    // Quantizable. The default test skips a weight 100 wide for groups of 64, since 100 % 64 is
    // 36.
    if (filter) {
      if (!filter(path, m)) return std::nullopt;
    } else if (!dynamic_cast<Quantizable*>(&m) || !lastAxisDivides(m, groupSize)) {
      return std::nullopt;
    }
    return QuantizationSpec{groupSize, bits, mode};
  });
}

namespace {

// The product as the framework computes it: half-precision inputs widened to float32, one
// rounding of the result; a bias added after the product.
mx::array composedQuantizedMatmul(const mx::array& x, const mx::array& w, const mx::array& scales,
                                  const std::optional<mx::array>& biases, int groupSize, int bits,
                                  QuantizationMode mode, bool transpose) {
  if (kernelOnlyCodes(groupSize, bits, mode, biases.has_value())) {
    // Groups of 16 and signed codes, which the framework does not take: through the dequantized
    // weight in float32, rounded once to the product's type.
    const mx::array weight = affineDequantize(w, scales, biases, groupSize, bits);
    const mx::array product =
        mx::matmul(mx::astype(x, mx::float32), transpose ? mx::swapaxes(weight, -1, -2) : weight);
    return mx::astype(product, mx::result_type(x, scales));
  }
  const auto name = quantizationModeName(mode);
  if (x.dtype() != mx::float16 && x.dtype() != mx::bfloat16)
    return mx::quantized_matmul(x, w, scales, biases, transpose, groupSize, bits, name);
  // Widens half-precision arrays only. The uint8 scales of the float modes must pass through
  // unchanged, because they hold exponents and not float factors.
  auto wide = [](const mx::array& a) {
    return a.dtype() == mx::float16 || a.dtype() == mx::bfloat16 ? mx::astype(a, mx::float32) : a;
  };
  std::optional<mx::array> wideBiases;
  if (biases) wideBiases = wide(*biases);
  auto product = mx::quantized_matmul(mx::astype(x, mx::float32), w, wide(scales), wideBiases,
                                      transpose, groupSize, bits, name);
  // Returns to the type x and scales promote to: float16 for a float16 x with float16 or uint8
  // scales, float32 once the scales are float32.
  return mx::astype(product, mx::result_type(x, scales));
}

}  // namespace

// The order is part of the result: floating-point addition is not associative, so adding the
// residual before the bias could change the last bits.
mx::array addTerms(const mx::array& y, const ProductTerms& terms) {
  mx::array out = terms.bias ? mx::add(y, *terms.bias) : y;
  return terms.residual ? mx::add(*terms.residual, out) : out;
}

mx::array quantizedMatmul(const mx::array& x, const mx::array& w, const mx::array& scales,
                          const std::optional<mx::array>& biases, int groupSize, int bits,
                          QuantizationMode mode, bool transpose) {
  // Empty terms make this the bare product, so both entry points share one dispatch.
  return quantizedLinear(x, w, scales, biases, groupSize, bits, mode, {}, transpose);
}

mx::array quantizedLinear(const mx::array& x, const mx::array& w, const mx::array& scales,
                          const std::optional<mx::array>& biases, int groupSize, int bits,
                          QuantizationMode mode, const ProductTerms& terms, bool transpose) {
  if (mode == QuantizationMode::Affine) {
    // Works out the type the composed form reaches by promotion, so the kernels can be asked for
    // the same one. A float16 product with a float32 bias gives float32.
    mx::Dtype outType = mx::result_type(x, scales);
    if (terms.bias) outType = mx::promote_types(outType, terms.bias->dtype());
    if (terms.residual) outType = mx::promote_types(outType, terms.residual->dtype());
    const bool hasBias = terms.bias.has_value(), hasResidual = terms.residual.has_value();
    // Signed codes come without biases.
    const bool hasBiases = biases.has_value();
    // Captures only flags and numbers; the arrays arrive through in, so the closure computes on
    // whatever inputs it is handed.
    auto composition = [=](const std::vector<mx::array>& in) {
      ProductTerms t;
      // The inputs are x, w and scales, then the quantization biases, the added bias and the
      // residual where present. The added bias is therefore in[4] after quantization biases and
      // in[3] without them, while a residual is last in either case.
      if (hasBias) t.bias = in[hasBiases ? 4 : 3];
      if (hasResidual) t.residual = in.back();
      const auto zeroPoints = hasBiases ? std::optional<mx::array>(in[3]) : std::nullopt;
      return std::vector<mx::array>{
          addTerms(composedQuantizedMatmul(in[0], in[1], in[2], zeroPoints, groupSize, bits, mode,
                                           transpose),
                   t)};
    };
    if (auto y = cpu_kernels::quantizedMatmul(x, {w, scales, biases, groupSize, bits}, transpose,
                                              terms, outType, composition))
      return *y;
  }
  // Reached by the float modes, which skip the kernels, and by affine products the kernels
  // declined.
  return addTerms(composedQuantizedMatmul(x, w, scales, biases, groupSize, bits, mode, transpose),
                  terms);
}

bool hasQuantizationBiases(QuantizationMode mode) {
  return mode == QuantizationMode::Affine;
}

mx::Dtype quantizationScalesDtype(QuantizationMode mode) {
  return hasQuantizationBiases(mode) ? mx::float32 : mx::uint8;
}

// Placeholder shapes must be exact: groups and 32-bit words must divide the width.
int checkedQuantizedWidth(int width, int groupSize, int bits) {
  // The sign tests come before the modulo, so a zero group size throws here instead of dividing. A
  // width of 64 at 4 bits fills 256 / 32 = 8 words. A width of 36 is refused even for groups of
  // 12, because 144 bits leave half a word over.
  if (groupSize <= 0 || bits <= 0 || width <= 0 || width % groupSize != 0 ||
      (width * bits) % 32 != 0) {
    throw std::invalid_argument("Cannot quantize a width of " + std::to_string(width) +
                                " with group size " + std::to_string(groupSize) + " and " +
                                std::to_string(bits) + " bits");
  }
  return width;
}

}  // namespace nn
