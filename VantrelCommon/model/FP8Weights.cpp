/*
 * Turns FP8 weights and their separate scales into ordinary bfloat16 weights. The map pass first
 * sorts out which keys are scales or unneeded entries, then pairs each scale with its weight and
 * replaces that weight by the product. The product itself picks between per-block and broadcast
 * scaling from the two shapes.
 */
#include "VantrelCommon/model/FP8Weights.h"

#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "nn/Module.h"

namespace VantrelCommon {

namespace {

constexpr std::string_view kScaleSuffix = "_scale_inv";
constexpr std::string_view kScaleKey = "weight_scale_inv";

// Rounds up so that a partial last block counts: 300 gives 427 / 128 = 3.
int blocksOf(int size) {
  return (size + kFP8ScaleBlock - 1) / kFP8ScaleBlock;
}

// A single-entry scale is left to broadcasting, which gives the same product without expanding it.
bool blockScaled(const mx::array& weight, const mx::array& scale) {
  return weight.ndim() == 2 && scale.ndim() == 2 && scale.size() > 1 &&
         scale.shape(0) == blocksOf(weight.shape(0)) && scale.shape(1) == blocksOf(weight.shape(1));
}

// Compares axes from the last backwards, as broadcasting does. The scale may not have more axes
// than the weight, so the product keeps the weight's shape.
bool broadcasts(const mx::array& scale, const mx::array& weight) {
  if (scale.ndim() > weight.ndim()) return false;
  for (int i = 1; i <= static_cast<int>(scale.ndim()); ++i) {
    const int s = scale.shape(-i);
    if (s != 1 && s != weight.shape(-i)) return false;
  }
  return true;
}

// Every scale repeated over its block, cut to the weight's [m, n].
mx::array expandedBlockScale(const mx::array& scale, int m, int n) {
  // For a [300, 200] weight, a [3, 2] scale grows to [384, 256] and is then cut to [300, 200].
  auto blocks = mx::repeat(mx::repeat(scale, kFP8ScaleBlock, 0), kFP8ScaleBlock, 1);
  return mx::slice(blocks, {0, 0}, {m, n});
}

std::string weightKeyOf(const std::string& scaleKey) {
  std::string key = scaleKey;
  for (auto at = key.find(kScaleSuffix); at != std::string::npos; at = key.find(kScaleSuffix))
    key.erase(at, kScaleSuffix.size());
  return key;
}

}  // namespace

mx::array scaledFP8Weight(const mx::array& weight, const mx::array& scale, const std::string& key) {
  // Only uint8 is read as FP8 codes; a cast would turn the codes into plain integers. Other types
  // already hold values.
  const auto values = weight.dtype() == mx::uint8 ? mx::from_fp8(weight, mx::float32)
                                                  : mx::astype(weight, mx::float32);
  const auto factor = mx::astype(scale, mx::float32);
  if (blockScaled(weight, scale)) {
    return mx::astype(values * expandedBlockScale(factor, weight.shape(0), weight.shape(1)),
                      mx::bfloat16);
  }
  if (!broadcasts(scale, weight)) {
    auto describe = [](const mx::array& a) {
      std::string text = "[";
      for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
        text += (i ? ", " : "") + std::to_string(a.shape(i));
      return text + "]";
    };
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, key,
                          "The scale " + describe(scale) + " of " + key +
                              " neither broadcasts against the weight " + describe(weight) +
                              " nor holds one entry per 128 × 128 block");
  }
  return mx::astype(values * factor, mx::bfloat16);
}

Weights foldFP8Weights(Weights weights) {
  // Keys are collected first because erasing entries during the walk would invalidate its
  // iterator.
  std::vector<std::string> scaleKeys;
  std::vector<std::string> dropped;
  for (const auto& [key, value] : weights) {
    if (key.find(kScaleKey) != std::string::npos)
      scaleKeys.push_back(key);
    else if (key.find("activation_scale") != std::string::npos)
      dropped.push_back(key);
  }
  for (const auto& key : dropped) weights.erase(key);
  for (const auto& scaleKey : scaleKeys) {
    const auto weightKey = weightKeyOf(scaleKey);
    // Extracting removes the scale from the map at once, so one without a weight is dropped by the
    // continue below.
    auto scale = weights.extract(scaleKey);
    const auto found = weights.find(weightKey);
    if (found == weights.end()) continue;
    auto folded = scaledFP8Weight(found->second, scale.mapped(), weightKey);
    // Without this the lazy product would keep its codes and scale alive for every tensor until
    // the end of the load.
    mx::eval(folded);
    // The codes and the scale go as soon as their product exists.
    found->second = std::move(folded);
  }
  return weights;
}

}  // namespace VantrelCommon
