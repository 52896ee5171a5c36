#pragma once

// Helpers of the compressed-cache tests: seeded arrays, the largest difference of two arrays,
// and a per-process scratch file.

#include <mlx/mlx.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "test-support/ArrayValues.h"

namespace compressedtest {

namespace mx = mlx::core;

// Standard normal values times scale, in dtype.
inline mx::array randomArray(mx::Shape shape, uint64_t seed, float scale = 1.0f,
                             mx::Dtype dtype = mx::float32) {
  return mx::astype(
      mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
                   mx::array(scale)),
      dtype);
}

// Infinity when the sizes differ.
inline float maxDifference(const mx::array& a, const mx::array& b) {
  auto x = test_support::floatValues(a);
  auto y = test_support::floatValues(b);
  if (x.size() != y.size()) return INFINITY;
  float worst = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
  return worst;
}

inline std::string tempFile(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("compressed-cache-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace compressedtest
