#pragma once

// A quantized matrix built from its parts: random codes, scales and biases packed as the kernels
// read them (one little-endian bit stream per row in 32-bit words), and its values scale·code +
// bias in float32, or without biases the signed codes' scale·(code − 2^(bits − 1)). The
// reference of the forms the framework neither quantizes nor multiplies (groups of 16).

#include <mlx/mlx.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "test-support/ArrayValues.h"

namespace cpu_kernels::testing {

namespace mx = mlx::core;

struct PackedMatrix {
  mx::array codes;   // uint32 [rows, columns·bits/32]
  mx::array scales;  // [rows, columns/groupSize] in the scale type
  std::optional<mx::array> biases;
  mx::array values;  // float32 [rows, columns]
};

inline PackedMatrix packedMatrix(int rows, int columns, int groupSize, int bits,
                                 mx::Dtype scaleType, unsigned seed, bool withBiases = true) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> code(0, (1u << bits) - 1u);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int groups = columns / groupSize;
  std::vector<float> scales(static_cast<std::size_t>(rows) * groups), biases(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i) {
    scales[i] = 0.05f * normal(random);
    biases[i] = normal(random);
  }
  // The scales and biases as the scale type holds them.
  const mx::array storedScales = mx::astype(mx::array(scales.data(), {rows, groups}), scaleType);
  const mx::array storedBiases = mx::astype(mx::array(biases.data(), {rows, groups}), scaleType);
  scales = test_support::floatValues(storedScales);
  biases = test_support::floatValues(storedBiases);
  if (!withBiases) {
    for (std::size_t i = 0; i < scales.size(); ++i)
      biases[i] = -static_cast<float>(1 << (bits - 1)) * scales[i];
  }
  const int wordsPerRow = columns * bits / 32;
  std::vector<std::uint32_t> words(static_cast<std::size_t>(rows) * wordsPerRow, 0u);
  std::vector<float> values(static_cast<std::size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < columns; ++k) {
      const std::uint32_t c = code(random);
      const std::int64_t bit = static_cast<std::int64_t>(k) * bits;
      std::uint32_t* row = words.data() + static_cast<std::size_t>(r) * wordsPerRow;
      row[bit / 32] |= c << (bit % 32);
      if (bit % 32 + bits > 32) row[bit / 32 + 1] |= c >> (32 - bit % 32);
      const std::size_t g = static_cast<std::size_t>(r) * groups + k / groupSize;
      values[static_cast<std::size_t>(r) * columns + k] =
          static_cast<float>(c) * scales[g] + biases[g];
    }
  }
  return {mx::array(words.data(), {rows, wordsPerRow}, mx::uint32), storedScales,
          withBiases ? std::optional<mx::array>(storedBiases) : std::nullopt,
          mx::array(values.data(), {rows, columns})};
}

}  // namespace cpu_kernels::testing
