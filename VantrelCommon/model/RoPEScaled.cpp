/*
 * Turns scaling settings into rotary position embeddings that reach longer contexts. Apart from
 * DynamicNTKRoPE, the constructors build frequency arrays from baseExponents, and the call
 * operators hand those arrays to nn::rope. Entries have the form base^(2i/d), the reciprocal of
 * the rotation per position, so a larger entry turns its feature pair more slowly. DynamicNTKRoPE
 * and SuScaledRoPE choose their rotation per call from the positions reached; the others keep
 * fixed frequencies. Arrays are evaluated at construction because MLX is lazy and would otherwise
 * carry the graph into the first rotation.
 */
#include "VantrelCommon/model/RoPEScaled.h"

#include <mlx/mlx.h>

#include <cmath>
#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "nn/RoPE.h"

namespace VantrelCommon {

namespace {

// π as the YaRN correction range uses it (one ulp below the nearest single-precision π).
constexpr float kYarnPi = 3.1415925f;
constexpr float kLlama3TwoPi = 6.283185f;
constexpr float kYarnMScaleCoefficient = 0.1f;
// Width given to an empty YaRN ramp so that its divisor is not zero.
constexpr float kRampGuard = 0.001f;

// base^((0, 2, ..., width - 2) / divisor), float32 [width / 2].
mx::array baseExponents(float base, int width, int divisor) {
  // The divisor is separate from the width so that a partial rotation can keep the exponents of
  // the full one: base 10000, width 4 and divisor 8 give 10000^0 = 1 and 10000^(2/8) = 10.
  auto exponents = mx::divide(mx::arange(0, width, 2, mx::float32),
                              mx::array(static_cast<float>(divisor), mx::float32));
  return mx::power(mx::array(base, mx::float32), exponents);
}

// A missing map, a missing key and a value without a float form all end in the fallback, so an
// unreadable entry acts like an absent one.
float entryFloat(const std::optional<StringOrNumberMap>& scaling, const std::string& key,
                 float fallback) {
  if (!scaling) return fallback;
  auto it = scaling->find(key);
  if (it == scaling->end()) return fallback;
  return it->second.asFloat().value_or(fallback);
}

void requireEven(const char* type, int dimensions) {
  // Zero needs its own test because 0 % 2 is 0 and would pass the parity check.
  if (dimensions <= 0 || dimensions % 2 != 0) {
    throw ModelFactoryError::invalidConfiguration(std::string(type) +
                                                  " requires a positive, even number of "
                                                  "dimensions, got " +
                                                  std::to_string(dimensions));
  }
}

// x with its first `dims` features multiplied by s (in x's dtype).
mx::array scaleHead(const mx::array& x, int dims, float s) {
  // Building the scalar in x's dtype keeps half-precision features from being promoted to float32.
  const auto scalar = mx::array(s, x.dtype());
  const int last = x.shape(-1);
  if (last <= dims) return mx::multiply(x, scalar);
  auto parts = mx::split(x, mx::Shape{dims}, -1);
  return mx::concatenate({mx::multiply(parts[0], scalar), parts[1]}, -1);
}

}  // namespace

Llama3RoPE::Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                       const StringOrNumberMap& scaling)
    : dims(dims),
      maxPositionEmbeddings(maxPositionEmbeddings),
      traditional(traditional),
      freqs(mx::array(0.0f)) {
  const std::optional<StringOrNumberMap> s(scaling);
  const float factor = entryFloat(s, "factor", 1.0f);
  const float low = entryFloat(s, "low_freq_factor", 1.0f);
  const float high = entryFloat(s, "high_freq_factor", 4.0f);
  const float old = entryFloat(s, "original_max_position_embeddings", 8192.0f);

  // Three bands follow, by wavelength. With factor 8, low 1, high 4 and original length 8192,
  // wavelengths above 8192 have their entry multiplied by 8, those below 2048 keep it, and those
  // between are blended.
  auto f = baseExponents(base, dims, dims);
  auto wavelengths = mx::multiply(mx::array(kLlama3TwoPi), f);
  auto f1 = mx::where(mx::greater(wavelengths, mx::array(old / low)),
                      mx::multiply(f, mx::array(factor)), f);
  auto medium = mx::logical_and(mx::greater(wavelengths, mx::array(old / high)),
                                mx::less(wavelengths, mx::array(old / low)));
  // smooth runs from 0 at the long edge of the band to 1 at the short edge. If high equals low
  // this divides by zero, but the medium band is then empty and none of these values is selected.
  auto smooth = mx::divide(mx::subtract(mx::divide(mx::array(old), wavelengths), mx::array(low)),
                           mx::array(high - low));
  // Inside the band f1 is still f. With the numbers above, wavelength 4096 gives smooth = (2 - 1)
  // / 3 = 1/3, so f is divided by (2/3) / 8 + 1/3 = 5/12 and grows 2.4 times.
  auto smoothed = mx::divide(
      f1, mx::add(mx::divide(mx::subtract(mx::array(1.0f), smooth), mx::array(factor)), smooth));
  freqs = mx::where(medium, smoothed, f1);
  mx::eval(freqs);
}

mx::array Llama3RoPE::operator()(const mx::array& x, int offset) {
  // The base is nullopt because fast::rope takes either a base or frequencies, not both.
  return nn::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs);
}

mx::array Llama3RoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return nn::rope(x, dims, traditional, std::nullopt, 1.0f, offsets, freqs);
}

ProportionalRoPE::ProportionalRoPE(int dims, bool traditional,
                                   const std::optional<StringOrNumberMap>& scaling, float base)
    : dims(dims), traditional(traditional), rotatedDims(0) {
  const float factor = entryFloat(scaling, "factor", 1.0f);
  const float p = entryFloat(scaling, "partial_rotary_factor", 1.0f);
  const float half = p * static_cast<float>(dims) * 0.5f;
  // The bound keeps the cast to int and the doubling below within int range; NaN and infinity have
  // no int value at all.
  if (!std::isfinite(half) || std::fabs(half) > 1e8f) {
    throw ModelFactoryError::invalidConfiguration(
        "ProportionalRoPE requires a finite partial_rotary_factor × dims");
  }
  // Truncating before doubling keeps the count even: dims 10 with a partial factor of 0.5 gives
  // half = 2.5, then 2, so 4 dimensions rotate.
  rotatedDims = 2 * static_cast<int>(std::trunc(half));
  if (rotatedDims > dims) {
    throw ModelFactoryError::invalidConfiguration(
        "ProportionalRoPE rotates at most " + std::to_string(dims) +
        " dimensions, got partial_rotary_factor × dims = " + std::to_string(rotatedDims));
  }
  // With nothing to rotate, freqs stays absent and rotate returns its input unchanged.
  if (rotatedDims > 0) {
    // Exponents are divided by dims, not rotatedDims, so the rotated pairs keep the rates they
    // would have in a full rotation; factor then slows them all equally.
    freqs = mx::multiply(mx::array(factor), baseExponents(base, rotatedDims, dims));
    mx::eval(*freqs);
  }
}

template <typename Offset>
mx::array ProportionalRoPE::rotate(const mx::array& x, const Offset& offset) {
  if (rotatedDims <= 0 || !freqs) return x;
  std::optional<mx::array> tail;
  mx::array head = x;
  // Features beyond dims are set aside here and appended again, untouched, at the end.
  if (x.shape(-1) > dims) {
    auto parts = mx::split(x, mx::Shape{dims}, -1);
    head = parts[0];
    tail = parts[1];
  }
  const int half = dims / 2;
  const int r = rotatedDims / 2;
  // The non-traditional rotation pairs feature i with feature i + half, so the rotated features
  // are taken from the front of both halves. For dims 8 and r = 2, features 0, 1, 4, 5 are joined
  // and rotated, which keeps the pairs (0, 4) and (1, 5).
  auto halves = mx::split(head, mx::Shape{half}, -1);
  auto first = mx::split(halves[0], mx::Shape{r}, -1);
  auto second = mx::split(halves[1], mx::Shape{r}, -1);
  auto rotated = nn::rope(mx::concatenate({first[0], second[0]}, -1), rotatedDims, traditional,
                          std::nullopt, 1.0f, offset, freqs);
  auto back = mx::split(rotated, mx::Shape{r}, -1);
  // Puts each rotated piece back in front of the rest of its own half, restoring the original
  // feature order.
  std::vector<mx::array> pieces = {back[0], first[1], back[1], second[1]};
  if (tail) pieces.push_back(*tail);
  return mx::concatenate(pieces, -1);
}

mx::array ProportionalRoPE::operator()(const mx::array& x, int offset) {
  return rotate(x, offset);
}

mx::array ProportionalRoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return rotate(x, offsets);
}

YarnRoPE::YarnRoPE(int dimensions, bool traditional, int, float base, float scalingFactor,
                   int originalMaxPositionEmbeddings, float betaFast, float betaSlow,
                   float mscaleIn, float mscaleAllDim, std::optional<float> attentionFactor,
                   bool truncate)
    : dimensions(dimensions), traditional(traditional), mscale(1.0f), freqs(mx::array(0.0f)) {
  requireEven("YarnRoPE", dimensions);
  const float s = scalingFactor;
  // An explicit attention factor wins over the derived value; without one, a scaling factor of 1
  // or less leaves mscale at 1. Scaling factor 4 with mscaleIn 1 and mscaleAllDim 0 gives 0.1 × ln
  // 4 + 1, about 1.139.
  if (attentionFactor) {
    mscale = *attentionFactor;
  } else if (s > 1.0f) {
    const float lnS = std::log(s);
    mscale = (kYarnMScaleCoefficient * mscaleIn * lnS + 1.0f) /
             (kYarnMScaleCoefficient * mscaleAllDim * lnS + 1.0f);
  }
  const float d = static_cast<float>(dimensions);
  const float orig = static_cast<float>(originalMaxPositionEmbeddings);
  const float lnBase2 = 2.0f * std::log(base);
  // Each bound is the pair index whose rotation completes beta turns over the original context,
  // from solving 2π × beta × base^(2i/d) = orig for i. With d = 64, base 10000, orig 4096 and
  // betas 32 and 1, low is about 10.47 and high about 22.51, rounded outward to 10 and 23.
  float low = d * std::log(orig / (betaFast * 2.0f * kYarnPi)) / lnBase2;
  float high = d * std::log(orig / (betaSlow * 2.0f * kYarnPi)) / lnBase2;
  if (truncate) {
    low = std::floor(low);
    high = std::ceil(high);
  }
  // This must come before the clamps, which would turn a low of minus infinity or a high of plus
  // infinity into an ordinary bound.
  if (!std::isfinite(low) || !std::isfinite(high)) {
    throw ModelFactoryError::invalidConfiguration(
        "YarnRoPE correction range is not finite (beta_fast, beta_slow and "
        "original_max_position_embeddings must be positive)");
  }
  low = std::max(low, 0.0f);
  // The cap is d - 1 although pair indices end at d / 2 - 1, so the ramp may stop short of 1 at
  // the last pair.
  high = std::min(high, d - 1.0f);
  // Equal bounds would give 0 / 0 at i = low; the guard makes the ramp a very steep step instead.
  const float divisor = low == high ? (high + kRampGuard) - low : high - low;

  auto extra = baseExponents(base, dimensions, dimensions);
  auto inter = mx::multiply(mx::array(s), extra);
  auto i = mx::arange(0, dimensions / 2, 1, mx::float32);
  auto ramp = mx::clip(mx::divide(mx::subtract(i, mx::array(low)), mx::array(divisor)),
                       mx::array(0.0f), mx::array(1.0f));
  // mask is 1 up to low, where the original frequencies stay, and 0 from high on, where the
  // stretched ones apply.
  auto mask = mx::subtract(mx::array(1.0f), ramp);
  // Blends the reciprocals linearly: 1 / freqs = mask / extra + (1 - mask) / inter. For s = 4 and
  // mask 0.5 the result is 1.6 × extra, not the arithmetic mean of 2.5 × extra.
  freqs = mx::divide(
      mx::multiply(inter, extra),
      mx::add(mx::multiply(inter, mask), mx::multiply(extra, mx::subtract(mx::array(1.0f), mask))));
  mx::eval(freqs);
}

mx::array YarnRoPE::scaled(const mx::array& x) const {
  // Rotation is linear, so scaling beforehand equals scaling the rotated features; an mscale of
  // exactly 1 skips the multiplication.
  return mscale != 1.0f ? scaleHead(x, dimensions, mscale) : x;
}

mx::array YarnRoPE::operator()(const mx::array& x, int offset) {
  return nn::rope(scaled(x), dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}

mx::array YarnRoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return nn::rope(scaled(x), dimensions, traditional, std::nullopt, 1.0f, offsets, freqs);
}

DynamicNTKAlphaRoPE::DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha,
                                         bool traditional)
    : dimensions(dimensions), traditional(traditional), freqs(mx::array(0.0f)) {
  requireEven("DynamicNTKAlphaRoPE", dimensions);
  const float d = static_cast<float>(dimensions);
  // The exponent d / (d - 2) makes the slowest pair's entry grow by exactly alpha while the first
  // stays 1. For d = 4, base 10000 and alpha 3 the new base is 90000, and the last entry goes from
  // 100 to 300.
  const float effectiveBase = base * std::pow(scalingAlpha, d / (d - 2.0f));
  freqs = baseExponents(effectiveBase, dimensions, dimensions);
  mx::eval(freqs);
}

mx::array DynamicNTKAlphaRoPE::operator()(const mx::array& x, int offset) {
  return nn::rope(x, dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}

mx::array DynamicNTKAlphaRoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return nn::rope(x, dimensions, traditional, std::nullopt, 1.0f, offsets, freqs);
}

namespace {

// factors × base^(exponents of dimensions), float32 [dimensions / 2]; factors hold dimensions / 2
// values or one.
mx::array factoredFrequencies(const char* key, const std::vector<float>& factors, float base,
                              int dimensions) {
  const auto n = static_cast<std::size_t>(dimensions / 2);
  // A single factor is accepted because it broadcasts over all the frequencies.
  if (factors.size() != n && factors.size() != 1) {
    throw ModelFactoryError::invalidConfiguration(std::string("SuScaledRoPE ") + key +
                                                  " must hold " + std::to_string(n) +
                                                  " values, got " + std::to_string(factors.size()));
  }
  auto values = mx::array(factors.data(), {static_cast<int>(factors.size())}, mx::float32);
  auto freqs = mx::multiply(values, baseExponents(base, dimensions, dimensions));
  mx::eval(freqs);
  return freqs;
}

}  // namespace

DynamicNTKRoPE::DynamicNTKRoPE(int dims, int maxPositionEmbeddings, bool traditional,
                               float originalBase, float factor, float scale)
    : dims(dims),
      maxPositionEmbeddings(maxPositionEmbeddings),
      traditional(traditional),
      originalBase(originalBase),
      factor(factor),
      scale(scale) {
  requireEven("DynamicNTKRoPE", dims);
}

float DynamicNTKRoPE::base(int positions) const {
  if (maxPositionEmbeddings >= positions) return originalBase;
  const float n = static_cast<float>(positions);
  // Growth is 1 at n = maxPositionEmbeddings, so the base leaves originalBase without a jump. With
  // factor 2, a maximum of 2048 and n = 4096 it is 2 × 2 - 1 = 3.
  const float growth = factor * n / static_cast<float>(maxPositionEmbeddings) - (factor - 1);
  return originalBase * std::pow(growth, static_cast<float>(dims) / static_cast<float>(dims - 2));
}

mx::array DynamicNTKRoPE::operator()(const mx::array& x, int offset) {
  // The base depends on the length reached, so it is passed per call in place of a stored array.
  return mx::fast::rope(x, dims, traditional, base(offset + x.shape(-2)), scale, offset);
}

mx::array DynamicNTKRoPE::operator()(const mx::array& x, const mx::array& offsets) {
  // Reading the maximum with item forces evaluation of offsets; one base then serves every row,
  // including shorter ones.
  const int largest = mx::max(offsets).item<int>();
  return mx::fast::rope(x, dims, traditional, base(largest + x.shape(-2)), scale, offsets);
}

SuScaledRoPE::SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings,
                           int originalMaxPositionEmbeddings, std::vector<float> shortFactor,
                           std::vector<float> longFactor, std::optional<float> shortMScale,
                           std::optional<float> longMScale)
    : dimensions(dimensions),
      originalMaxPositionEmbeddings(originalMaxPositionEmbeddings),
      freqs(mx::array(0.0f)),
      shortFreqs(mx::array(0.0f)),
      scale(1.0f),
      shortScale(1.0f) {
  requireEven("SuScaledRoPE", dimensions);
  freqs = factoredFrequencies("long_factor", longFactor, base, dimensions);
  shortFreqs = factoredFrequencies("short_factor", shortFactor, base, dimensions);
  // One magnitude given stands for both sides.
  if (!shortMScale) shortMScale = longMScale;
  // After both assignments the magnitudes are either both present or both absent, so the checks
  // below need to test just one.
  if (!longMScale) longMScale = shortMScale;
  // An original maximum of 1 has logarithm 0 and would divide by zero in the derived scale; given
  // magnitudes bypass that formula.
  if (!longMScale && originalMaxPositionEmbeddings <= 1) {
    throw ModelFactoryError::invalidConfiguration(
        "SuScaledRoPE requires original_max_position_embeddings above 1, got " +
        std::to_string(originalMaxPositionEmbeddings));
  }
  float contextScale = 1.0f;
  const float ratio =
      static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
  // For a maximum of 131072 over 4096 the ratio is 32, and sqrt(1 + ln 32 / ln 4096) = sqrt(1 +
  // 5/12), about 1.19.
  if (!longMScale && ratio > 1.0f) {
    contextScale = std::sqrt(
        1.0f + std::log(ratio) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
  }
  scale = longMScale.value_or(contextScale);
  shortScale = shortMScale.value_or(contextScale);
}

template <typename Offset>
mx::array SuScaledRoPE::rotate(const mx::array& x, const Offset& offset, int positions) const {
  // The limit itself still counts as short: with an original maximum of 4096, offset 4090 plus 6
  // new positions uses the short side and plus 7 the long one. Scale and frequencies must follow
  // the same test.
  const bool past = positions > originalMaxPositionEmbeddings;
  return nn::rope(scaleHead(x, dimensions, past ? scale : shortScale), dimensions, false,
                  std::nullopt, 1.0f, offset, past ? freqs : shortFreqs);
}

mx::array SuScaledRoPE::operator()(const mx::array& x, int offset) {
  return rotate(x, offset, offset + x.shape(-2));
}

mx::array SuScaledRoPE::operator()(const mx::array& x, const mx::array& offsets) {
  // The row that reaches furthest switches the whole batch to the long factors.
  const int largest = mx::max(offsets).item<int>();
  return rotate(x, offsets, largest + x.shape(-2));
}

}  // namespace VantrelCommon
