#pragma once

// Test helpers: the elements of an array, evaluated and read out in row-major order.

#include <mlx/mlx.h>

#include <cstdint>
#include <vector>

namespace test_support {

// Every element as float32.
inline std::vector<float> floatValues(const mlx::core::array& a) {
  namespace mx = mlx::core;
  auto f = mx::contiguous(mx::flatten(mx::astype(a, mx::float32)));
  mx::eval(f);
  return {f.data<float>(), f.data<float>() + f.size()};
}

// Every element as an unsigned 32-bit index.
inline std::vector<std::uint32_t> indexValues(const mlx::core::array& a) {
  namespace mx = mlx::core;
  auto u = mx::contiguous(mx::flatten(mx::astype(a, mx::uint32)));
  mx::eval(u);
  return {u.data<std::uint32_t>(), u.data<std::uint32_t>() + u.size()};
}

}  // namespace test_support
