#pragma once

// The names of the primitives an array's graph runs, for the tests that a decode step stays on
// the CPU kernels.

#include <mlx/mlx.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace llmtest {

// The primitives of the graph that computes y, down to evaluated arrays.
inline std::set<std::string> primitivesOf(const mlx::core::array& y) {
  std::set<std::string> names;
  std::vector<mlx::core::array> stack = {y};
  std::set<std::uintptr_t> seen;
  while (!stack.empty()) {
    auto a = stack.back();
    stack.pop_back();
    if (!a.has_primitive() || !seen.insert(a.id()).second) continue;
    names.insert(a.primitive().name());
    for (const auto& input : a.inputs()) stack.push_back(input);
  }
  return names;
}

}  // namespace llmtest
