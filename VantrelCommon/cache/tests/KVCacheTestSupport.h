#pragma once

// Arrays whose values encode layer and position, so that content and order can be checked after
// rotations, trims and round trips.

#include <mlx/mlx.h>

#include <vector>

#include "test-support/ArrayValues.h"

namespace kvcachetest {

namespace mx = mlx::core;

// [B, H, S, D] float32 where every element of position s is layer * 10000 + start + s.
inline mx::array encoded(int start, int count, int layer = 0, int batch = 1, int heads = 2,
                         int dim = 4) {
  mx::array pos = mx::add(mx::arange(start, start + count, mx::float32),
                          mx::array(static_cast<float>(layer * 10000)));
  pos = mx::reshape(pos, {1, 1, count, 1});
  return mx::broadcast_to(pos, {batch, heads, count, dim}) * mx::array(1.0f);
}

// The encoded position of every entry along axis 2 (read at [0, 0, s, 0]), layer removed.
inline std::vector<int> positionsOf(const mx::array& a, int layer = 0) {
  mx::array column = mx::astype(mx::slice(a, {0, 0, 0, 0}, {1, 1, a.shape(2), 1}), mx::float32);
  column = mx::reshape(column, {-1});
  column.eval();
  std::vector<int> out;
  const float* data = column.data<float>();
  for (size_t i = 0; i < column.size(); ++i)
    out.push_back(static_cast<int>(data[i]) - layer * 10000);
  return out;
}

inline std::vector<bool> boolsOf(const mx::array& a) {
  mx::array flat = mx::reshape(mx::astype(a, mx::bool_), {-1});
  flat.eval();
  std::vector<bool> out;
  const bool* data = flat.data<bool>();
  for (size_t i = 0; i < flat.size(); ++i) out.push_back(data[i]);
  return out;
}

inline std::vector<int> range(int begin, int end) {
  std::vector<int> out;
  for (int i = begin; i < end; ++i) out.push_back(i);
  return out;
}

inline std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace kvcachetest
