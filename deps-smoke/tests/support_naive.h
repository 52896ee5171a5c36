#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>

namespace smoke {

namespace mx = mlx::core;

// Largest absolute element difference of two arrays, both read as float32.
inline float maxAbsDiff(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

}  // namespace smoke
